// The platform tests' host (see the header).
#include "support/test_host.h"

#include "platform/console.h"

namespace fixture {

namespace {
platform::Env* gTestHost = nullptr;
}  // namespace

platform::Env& TestHost() {
  return gTestHost != nullptr ? *gTestHost : *platform::PosixEnv();
}

void SetTestHost(platform::Env* env) {
  gTestHost = env;
  platform::SetConsoleEnv(env);
}

}  // namespace fixture
