// The waiting half of a tarnwickctl child whose standard output and error a test
// sent to ctl.out and ctl.err in one folder: how it ended and what it wrote. Each
// test starts the child in its own way (another user, a working folder, VEVIR).
#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace ctltest
