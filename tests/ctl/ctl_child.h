// The waiting half of a tarnwickctl child whose standard output and error a test
// sent to ctl.out and ctl.err in one folder: how it ended and what it wrote, and
// the moment it says it waits for another process's lock. Each test starts the
// child in its own way (another user, a working folder, VEVIR).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/fixture.h"

namespace ctltest {

struct Result {
  int status = -1;  // the exit code, or 1000 + the signal that ended the child
  std::string out, err;
};

// Waits for the child, then reads back what it wrote to outDir.
inline Result Finish(pid_t pid, const std::string& outDir) {
  Result r;
  r.status = fixture::WaitFor(pid);
  auto text = [](const std::string& path) {
    fixture::Bytes b = fixture::ReadFileBytes(path);
    return std::string(b.begin(), b.end());
  };
  r.out = text(outDir + "/ctl.out");
  r.err = text(outDir + "/ctl.err");
  return r;
}

// Blocks until the child has said on standard error that it waits for another
// process's lock on file (it says so after two seconds of waiting): a handshake
// that holds however slowly the child starts, with limit only as a hang guard.
// False when the child ended first or never said so.
inline bool WaitUntilWaitingFor(pid_t pid, const std::string& outDir, const std::string& file,
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
  const std::string line = "tarnwickctl: waiting for " + file + ": ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    fixture::Bytes err = fixture::ReadFileBytes(outDir + "/ctl.err");
    if (std::string(err.begin(), err.end()).find(line) != std::string::npos) return true;
    // Ended? Asked without reaping it, so Finish still gets its status.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ctltest
