#pragma once

// What every check does so that one loop can run them all without waiting
// on any of them: each is a task of the shared network layer.

#include "common/net/poll_task.h"

namespace brindle::doctor {

using net::kNever;
using net::kReadable;
using net::kWritable;
using net::SteadyTime;
using net::Watch;
using DoctorTask = net::PollTask;

}  // namespace brindle::doctor
