// tarnwickctl on its real standard streams, in a child process whose standard
// output is a pipe or a file (so what it prints is gathered into blocks): the
// lines come out complete and in order, byte for byte those of the same run
// in-process, when the command ends normally and when a failed write stops it
// (the lower layers' fatal condition); and while it waits for another
// process's lock, what it printed before the wait is already on the pipe when
// its "waiting for" line arrives on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "platform/env.h"
#include "platform/standard_output.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

using fixture::Pipe;

constexpr uint32_t kHeaderBytes = 12;  // the header range every update locks
// The update after which something happens mid-run (of about 700).
constexpr int kReleaseAt = 650;

// 700 users whose aliases have no record on a two-node BBS: repair adds them
// all, printing about 80 KB, more than one block.
fixture::BbsSpec ManyRepairs() {
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  for (int i = 0; i < 700; ++i) {
    char user[32], alias[32];
    std::snprintf(user, sizeof user, "USER.LONGER.NAME.%04d", i);
    std::snprintf(alias, sizeof alias, "ALIAS.LONGER.NAME.%04d", i);
    layout.users.push_back({user, alias});
  }
  return layout;
}

// The real host with something done at the releaseAt-th release of ALIAS.SL2's
// header lock (the end of an update): with failWrites, every later write to
// ALIAS.SL2 is refused as a full disk; with lockNow/locked, another process is
// told to take that lock and is waited for, and the first wait after it (the
// engine's clock read or sleep between its attempts) is announced by a byte on
// waitingFd. printed (the in-process run's output) is measured at the next look
// at that header, the moment the other process's lock would first be met:
// printedAtWait.
class MidRunEnv : public platform::EnvWrapper {
 public:
  MidRunEnv(const std::string& aliasPath, int releaseAt)
      : EnvWrapper(platform::PosixEnv()),
        alias_(Target()->IdentityOfPath(aliasPath)),
        releaseAt_(releaseAt) {}

  bool failWrites = false;
  Pipe* lockNow = nullptr;
  Pipe* locked = nullptr;
  int waitingFd = -1;
  std::ostringstream* printed = nullptr;
  std::streamoff printedAtWait = -1;

  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    const bool header = AliasHeader(h, o, l);
    if (header && !unlock) LookAtHeader();
    uint16_t result = Target()->Lock(h, unlock, o, l);
    if (header && unlock && result == platform::DosOk && ++released_ == releaseAt_ &&
        lockNow != nullptr) {
      lockNow->Send();
      EXPECT_TRUE(locked->ReceiveWithin(std::chrono::seconds(60)));
    }
    return result;
  }
  uint16_t ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) override {
    if (AliasHeader(h, o, l)) LookAtHeader();
    return Target()->ForeignLockHeld(h, o, l, held);
  }
  // Transfers as the program makes them: positioned, through the mapping.
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool check) override {
    return Target()->PositionedRead(h, b, p, c, d, check);
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    if (Refused(h)) return Refuse(d);
    return Target()->PositionedWrite(h, b, p, c, d, check);
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (Refused(h)) return Refuse(d);
    return EnvWrapper::Write(h, b, c, d);
  }
  platform::MappedView ViewMapping(platform::Handle h) override { return Target()->ViewMapping(h); }
  uint32_t BiosTicks(bool* midnight) override {
    Waits();
    return Target()->BiosTicks(midnight);
  }
  void SleepMilliseconds(uint32_t ms) override {
    Waits();
    Target()->SleepMilliseconds(ms);
  }

 private:
  bool AliasHeader(platform::Handle h, uint32_t o, uint32_t l) {
    return o == 0 && l == kHeaderBytes && Target()->IdentityOf(h) == alias_;
  }
  void Waits() {
    if (waitingFd >= 0 && released_ >= releaseAt_ && !announced_) {
      announced_ = true;
      EXPECT_EQ(::write(waitingFd, ".", 1), 1);
    }
  }
  void LookAtHeader() {
    if (released_ >= releaseAt_ && printed != nullptr && printedAtWait < 0) {
      printedAtWait = printed->tellp();
    }
  }
  bool Refused(platform::Handle h) {
    return failWrites && released_ >= releaseAt_ && Target()->IdentityOf(h) == alias_;
  }
  static uint16_t Refuse(uint16_t* done) {
    *done = 0;
    return platform::DosDiskFull;
  }

  platform::FileIdentity alias_;
  int releaseAt_;
  int released_ = 0;
  bool announced_ = false;
};

struct Outcome {
  int status = -1;
  std::string out, err;
  std::string outAtWait;     // what the pipe held when the wait began
  bool saidWaiting = false;  // "waiting for" came while the command still waited
};

// What a child's wait is watched for: the byte its env sends on waitingFd as
// the wait begins, then the line on standard error, after which atLine lets the
// wait end.
struct WaitWatching {
  int waitingFd = -1;
  std::string line;
  std::function<void()> atLine;
};

// Appends what fd holds now (nothing waited for); false at its end.
bool Drain(int fd, std::string& into) {
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
  }
}

// Reads the child's standard output and error to their end, meanwhile watching
// its wait (when watch.line is set). A hang guard ends the reading.
void ReadBoth(int outFd, int errFd, Outcome& run, const WaitWatching& watch) {
  std::vector<pollfd> fds = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {watch.waitingFd, POLLIN, 0}};
  std::string* into[] = {&run.out, &run.err};
  bool lineSeen = watch.line.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // The wait began: what the child wrote before it is in the pipe now.
      char byte;
      static_cast<void>(::read(fds[2].fd, &byte, 1));
      fds[2].fd = -1;
      if (!Drain(outFd, run.out)) fds[0].fd = -1;
      fds[0].revents = 0;  // read already: another read could wait
      run.outAtWait = run.out;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<size_t>(n));
    }
    if (!lineSeen && run.err.find(watch.line) != std::string::npos) {
      lineSeen = true;
      run.saidWaiting = true;
      watch.atLine();
    }
  }
}

// tarnwickctl args in a child, as its main runs them, on env; standard output
// to a pipe, or to the file outFile when given; standard error to a pipe.
Outcome RunChild(const std::vector<std::string>& args, platform::Env& env,
                 const std::string& outFile = {}, const WaitWatching& watch = {}) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::fflush(nullptr);
  pid_t pid = fixture::Spawn([&] {
    if (outFile.empty()) {
      ::dup2(out[1], STDOUT_FILENO);
    } else {
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
    }
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<const char*> argv = {"tarnwickctl"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return ctl::RunOnStandardStreams(static_cast<int>(argv.size()), argv.data(), env);
  });
  ::close(out[1]);
  ::close(err[1]);
  Outcome run;
  ReadBoth(out[0], err[0], run, watch);
  ::close(out[0]);
  ::close(err[0]);
  run.status = fixture::WaitAllWithin({pid}, std::chrono::seconds(120))[0];
  if (!outFile.empty()) {
    fixture::Bytes bytes = fixture::ReadFileBytes(outFile);
    run.out.assign(bytes.begin(), bytes.end());
  }
  return run;
}

// The same command in this process, on string streams.
Outcome RunHere(const std::vector<std::string>& args, platform::Env& env) {
  std::vector<const char*> argv = {"tarnwickctl"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Outcome run;
  run.status = ctl::RunCtl(static_cast<int>(argv.size()), argv.data(), out, err, env);
  run.out = out.str();
  run.err = err.str();
  return run;
}

class StandardStreamsTest : public ::testing::Test {
 protected:
  // The BBS as it was before any run.
  void Fresh() {
    fixture::WriteBbs(bbs_.Path(), ManyRepairs());
    std::filesystem::remove(bbs_.File("XREF.LOG"));
  }
  std::vector<std::string> Repair() const {
    return {"--bbs", bbs_.Path(), "repair", "--settle", "0"};
  }

  fixture::TempDir bbs_, out_;
};

TEST_F(StandardStreamsTest, PrintedLinesAreCompleteAndInOrderOnEveryEnd) {
  struct Case {
    const char* name;
    bool failWrites;  // the run stops at a failed write (repaired, refused, failing: 7)
    bool toFile;
    int status;
  } cases[] = {
      {"normal end, pipe", false, false, 1},
      {"normal end, file", false, true, 1},
      {"failed write, pipe", true, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MidRunEnv here(bbs_.File("ALIAS.SL2"), kReleaseAt);
    here.failWrites = c.failWrites;
    Outcome expected = RunHere(Repair(), here);
    ASSERT_EQ(expected.status, c.status) << expected.err;
    ASSERT_GT(expected.out.size(), platform::OutputBuffer::kBlockBytes);
    Fresh();
    MidRunEnv there(bbs_.File("ALIAS.SL2"), kReleaseAt);
    there.failWrites = c.failWrites;
    Outcome child = RunChild(Repair(), there, c.toFile ? out_.File("ctl.out") : std::string());
    EXPECT_EQ(child.status, c.status) << child.err;
    EXPECT_EQ(child.out.size(), expected.out.size());
    EXPECT_TRUE(child.out == expected.out) << child.out.substr(0, 2000);
    if (c.failWrites) {
      EXPECT_NE(child.err.find("tarnwickctl: stopped: WRITE Error 39"), std::string::npos)
          << child.err;
    }
  }
}

TEST_F(StandardStreamsTest, WhatWasPrintedIsOnThePipeWhileTheCommandWaits) {
  Fresh();
  MidRunEnv here(bbs_.File("ALIAS.SL2"), kReleaseAt);
  Outcome expected;
  {
    std::ostringstream out, err;
    here.printed = &out;
    std::vector<const char*> argv = {"tarnwickctl"};
    const std::vector<std::string> args = Repair();
    for (const std::string& a : args) argv.push_back(a.c_str());
    expected.status = ctl::RunCtl(static_cast<int>(argv.size()), argv.data(), out, err, here);
    expected.out = out.str();
  }
  ASSERT_EQ(expected.status, 1);
  // A block went out before the wait, and a rest.
  ASSERT_GT(here.printedAtWait, static_cast<std::streamoff>(platform::OutputBuffer::kBlockBytes));

  Fresh();
  // Another node: takes ALIAS.SL2's header lock when told, keeps it until told.
  Pipe lockNow, locked, release;
  const std::string aliasPath = bbs_.File("ALIAS.SL2");
  std::fflush(nullptr);
  pid_t node = fixture::Spawn([&] {
    int fd = ::open(aliasPath.c_str(), O_RDWR);
    if (!lockNow.Receive()) return 10;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kHeaderBytes;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return 11;
    locked.Send();
    release.Receive();
    return 0;
  });
  MidRunEnv there(aliasPath, kReleaseAt);
  there.lockNow = &lockNow;
  there.locked = &locked;
  int waiting[2];
  ASSERT_EQ(::pipe(waiting), 0);
  there.waitingFd = waiting[1];
  WaitWatching watch{waiting[0], "tarnwickctl: waiting for " + aliasPath + ": ",
                     [&] { release.Send(); }};
  Outcome child = RunChild(Repair(), there, {}, watch);
  ::close(waiting[0]);
  ::close(waiting[1]);
  EXPECT_EQ(fixture::WaitAllWithin({node}, std::chrono::seconds(60))[0], 0);
  EXPECT_EQ(child.status, 1) << child.err;
  EXPECT_TRUE(child.saidWaiting) << child.err;
  EXPECT_EQ(child.outAtWait.size(), static_cast<size_t>(here.printedAtWait)) << child.err;
  EXPECT_TRUE(child.outAtWait == expected.out.substr(0, static_cast<size_t>(here.printedAtWait)));
  EXPECT_TRUE(child.out == expected.out);
}

}  // namespace
