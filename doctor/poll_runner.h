#pragma once

#include "common/net/poll_runner.h"
#include "doctor/doctor_task.h"

namespace brindle::doctor {

using net::runToEnd;

}  // namespace brindle::doctor
