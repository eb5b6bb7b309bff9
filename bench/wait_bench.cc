// How often a process waiting for another's header lock wakes up: the update
// lock of ALIAS.SL2 is held through a second open of the file (a lock of
// another open file description conflicts as another process's does) while the
// engine asks for it, and is refused after its 46 attempts. The kernel's count
// of voluntary context switches (every sleep ends in one) over the wait, and
// the wait's length, give the wakeups per second; the retry rule itself, one
// attempt every 9 ticks, is the reference.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bbs/user_files.h"
#include "common/bench_bbs.h"
#include "datafile/file_header.h"
#include "platform/env.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"

namespace {

// This process's voluntary context switches so far, as the kernel counts them.
long VoluntarySwitches() {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string field = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

int main() {
  benchbbs::Installation bbs(200, 100, false);
  benchbbs::Restore(bbs);
  benchbbs::Open();
  platform::Env* env = platform::PosixEnv();
  platform::Handle holder = platform::kNoHandle;
  if (env->Open(benchbbs::WorkFolder() + "/ALIAS.SL2", platform::Access::ReadWrite, &holder) != 0 ||
      env->Lock(holder, false, 0, 12) != 0) {
    std::fprintf(stderr, "cannot hold the header lock\n");
    return 1;
  }
  const long before = VoluntarySwitches();
  const auto start = std::chrono::steady_clock::now();
  const bool granted = datafile::BeginUpdate(testbbs::Installed().Files.AliasFile, 0).IsOk();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long wakeups = VoluntarySwitches() - before;
  if (granted) static_cast<void>(datafile::EndUpdate(testbbs::Installed().Files.AliasFile));
  (void)env->Lock(holder, true, 0, 12);
  (void)env->Close(holder);
  benchbbs::Close();

  const double attemptsPerSecond = 46 / seconds;
  benchbbs::SetFigure("lock wait: wait method", testbbs::Installed().Engine.WaitMethod);
  benchbbs::SetFigure("lock wait: refused after 46 attempts", granted ? 0 : 1);
  benchbbs::SetFigure("lock wait: seconds", seconds);
  benchbbs::SetFigure("lock wait: wakeups", static_cast<double>(wakeups));
  benchbbs::SetFigure("lock wait: wakeups/s", wakeups / seconds);
  benchbbs::SetFigure("lock wait: attempts/s", attemptsPerSecond);
  benchbbs::PrintFigures({{"lock wait: wakeups/s", "lock wait: attempts/s"}});
  return granted ? 1 : 0;
}
