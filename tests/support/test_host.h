// The host the platform tests pass to the DOS calls and the console: PosixEnv()
// unless a test set another.
#pragma once

#include "platform/env.h"

namespace fixture {

platform::Env& TestHost();
// nullptr restores PosixEnv(); the console's host follows.
void SetTestHost(platform::Env* env);

}  // namespace fixture
