#pragma once

#include "doctor/doctor_task.h"

namespace brindle::doctor {

// Runs a started task to its end on this thread with poll(): for a front end
// that has nothing else to do meanwhile.
void runToEnd(DoctorTask &task);

}  // namespace brindle::doctor
