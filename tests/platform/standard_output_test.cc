// The standard streams of programs without a screen, in real child processes
// whose descriptors 1 and 2 are pipes or a pseudo-terminal: output gathered
// until a flush or a full block on a pipe, a line at a time on a terminal,
// standard error after what was gathered, and the gathered lines kept on every
// way the process ends (Halt, exit(), SIGINT, SIGHUP, SIGTERM).
#include "platform/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/exit.h"
#include "support/child_process.h"
#include "test_pty.h"

namespace platform {
namespace {

using fixture::Pipe;

// What fd holds: everything to its end (a hang guard limits the wait), or
// without toEnd only what is there now (bytes written before the call are).
std::string ReadPipe(int fd, bool toEnd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, toEnd ? 1000 : 0) <= 0) {
      if (toEnd) continue;
      break;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Ended {
  int status = -1;
  std::string output;
};

// Runs body in a child whose standard output goes into a pipe, and standard
// error too with errorsToo (else to /dev/null); the streams are first used
// there, after the redirection, with SIGINT, SIGHUP and SIGTERM at their default
// whatever the test runner left. between runs in the parent once the child
// sends on step, with what the pipe holds by then.
Ended RunChild(const std::function<int(Pipe& step)>& body,
               const std::function<void(pid_t, const std::string&)>& between = {},
               bool errorsToo = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Pipe step;
  std::fflush(nullptr);  // nothing of the test runner's own output in the child
  pid_t pid = fixture::Spawn([&] {
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    if (errorsToo) {
      ::dup2(fds[1], STDERR_FILENO);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
    }
    ::close(fds[1]);
    return body(step);
  });
  ::close(fds[1]);
  if (between) {
    EXPECT_TRUE(step.ReceiveWithin(std::chrono::seconds(60)));
    between(pid, ReadPipe(fds[0], false));
  }
  Ended ended;
  ended.output = ReadPipe(fds[0], true);
  ::close(fds[0]);
  ended.status = fixture::WaitAllWithin({pid}, std::chrono::seconds(60))[0];
  return ended;
}

TEST(StandardOutput, OnAPipeLinesWaitForAFlushAndStandardErrorComesAfterThem) {
  RunChild(
      [](Pipe& step) {
        StandardOutput() << "first\n"
                         << "second\n";
        step.Send();
        for (;;) ::pause();
        return 0;
      },
      [](pid_t pid, const std::string& seen) {
        EXPECT_EQ(seen, "");  // gathered, not yet written
        ::kill(pid, SIGKILL);
      });
  Ended ended = RunChild(
      [](Pipe&) {
        StandardOutput() << "first\n";
        StandardError() << "message\n";
        StandardOutput() << "second\n";
        StandardOutput().flush();
        return StandardOutput().good() ? 0 : 1;
      },
      {}, true);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output, "first\nmessage\nsecond\n");
}

TEST(StandardOutput, AFullBlockGoesOutWholeAndInOrder) {
  std::string expected;
  for (int i = 0; expected.size() < 3 * OutputBuffer::kBlockBytes; ++i) {
    expected += "line " + std::to_string(i) + "\n";
  }
  expected += std::string(OutputBuffer::kBlockBytes + 7, 'x') + "\n";  // larger than a block
  expected += "last\n";
  Ended ended = RunChild([&](Pipe&) {
    std::ostream& out = StandardOutput();
    for (size_t at = 0; at < expected.size();) {
      size_t end = expected.find('\n', at) + 1;
      out << expected.substr(at, end - at);
      at = end;
    }
    out.flush();
    return out.good() ? 0 : 1;
  });
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output.size(), expected.size());
  EXPECT_TRUE(ended.output == expected);
}

// Every way out keeps the complete lines gathered (the unfinished one too, on
// the ways that flush); a signal ended the process when it was the way out.
TEST(StandardOutput, EveryWayOutKeepsTheGatheredLines) {
  struct Case {
    const char* name;
    int signal;      // sent by the parent; 0: the child ends itself
    bool ignoreHup;  // SIGHUP ignored before the first use: it stays ignored
    std::function<void()> end;
    int status;
    std::string output;
  } cases[] = {
      {"Halt", 0, false,
       [] {
         ResetExitChain();  // only the final steps, ours among them
         Halt(3);
       },
       3, "one\ntwo\nthree"},
      {"exit", 0, false, [] { std::exit(4); }, 4, "one\ntwo\nthree"},
      {"SIGINT", SIGINT, false, {}, fixture::kSignalled + SIGINT, "one\ntwo\n"},
      {"SIGHUP", SIGHUP, false, {}, fixture::kSignalled + SIGHUP, "one\ntwo\n"},
      {"SIGTERM", SIGTERM, false, {}, fixture::kSignalled + SIGTERM, "one\ntwo\n"},
      {"SIGTERM after an ignored SIGHUP",
       SIGTERM,
       true,
       {},
       fixture::kSignalled + SIGTERM,
       "one\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ended ended = RunChild(
        [&](Pipe& step) {
          if (c.ignoreHup) ::signal(SIGHUP, SIG_IGN);
          StandardOutput() << "one\n" << "two\n" << "three";
          if (c.end) c.end();
          step.Send();
          for (;;) ::pause();
          return 0;
        },
        c.signal == 0 ? std::function<void(pid_t, const std::string&)>()
                      : [&](pid_t pid, const std::string&) {
                          if (c.ignoreHup) ::kill(pid, SIGHUP);
                          ::kill(pid, c.signal);
                        });
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.output, c.output);
  }
}

TEST(StandardOutput, OnATerminalEachLineGoesOutAsItEnds) {
  Pty pty(80, 25);
  int slave = pty.Slave();
  Pipe step, go;
  std::fflush(nullptr);
  pid_t pid = fixture::Spawn([&] {
    ::dup2(slave, STDOUT_FILENO);
    StandardOutput() << "one\n"
                     << "tw";
    step.Send();
    go.Receive();
    StandardOutput() << "o";
    StandardOutput().flush();
    step.Send();
    go.Receive();
    return 0;
  });
  ASSERT_TRUE(step.ReceiveWithin(std::chrono::seconds(60)));
  // The line is on its way to the master; the unfinished one is not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string seen;
  do {
    seen = pty.Output();
  } while (seen.find("one\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(seen, "one\r\n");
  go.Send();
  ASSERT_TRUE(step.ReceiveWithin(std::chrono::seconds(60)));
  go.Send();
  EXPECT_EQ(fixture::WaitFor(pid), 0);
  EXPECT_EQ(pty.Finish(), "one\r\ntwo");
}

}  // namespace
}  // namespace platform
