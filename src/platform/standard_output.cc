// The standard streams of programs without a screen: standard output gathered
// into blocks (a line at a time on a terminal), standard error at once after it,
// and the lines gathered kept on record when SIGINT, SIGHUP or SIGTERM ends the
// process or Halt or exit() does.
#include "platform/standard_output.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/exit.h"

namespace platform {

static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the buffer's state");

namespace {

// How long a handler waits for a reader to take more of the lines before it
// lets the process end without them.
constexpr int kDeathWriteWaitMs = 200;

}  // namespace

OutputBuffer::OutputBuffer(int fd) : fd_(fd), lineByLine_(::isatty(fd) == 1) {}

std::streamsize OutputBuffer::xsputn(const char* bytes, std::streamsize count) {
  if (failed_ || count <= 0) return failed_ ? 0 : count;
  size_t n = static_cast<size_t>(count);
  size_t used = used_.load(std::memory_order_relaxed);
  if (used + n > kBlockBytes) {
    if (!WriteOut()) return 0;
    used = 0;
  }
  if (n >= kBlockBytes) {
    // Too big to gather: straight to the host, in order after what went before.
    writing_.store(true);
    bool written = WriteAll(bytes, n);
    writing_.store(false);
    return written ? count : 0;
  }
  std::memcpy(bytes_ + used, bytes, n);
  used_.store(used + n, std::memory_order_release);
  if (lineByLine_ && std::memchr(bytes, '\n', n) != nullptr && !WriteOut()) return 0;
  return count;
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

int OutputBuffer::sync() {
  return WriteOut() ? 0 : -1;
}

bool OutputBuffer::WriteOut() {
  size_t used = used_.load(std::memory_order_relaxed);
  if (failed_ || used == 0) return !failed_;
  writing_.store(true);
  bool written = WriteAll(bytes_, used);
  used_.store(0, std::memory_order_relaxed);
  writing_.store(false);
  return written;
}

bool OutputBuffer::WriteAll(const char* bytes, size_t count) {
  for (size_t done = 0; done < count;) {
    ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void OutputBuffer::WriteLinesAtDeath() {
  if (writing_.load() || failed_) return;
  size_t end = used_.load(std::memory_order_acquire);
  while (end > 0 && bytes_[end - 1] != '\n') --end;
  for (size_t done = 0; done < end;) {
    // A piece no larger than PIPE_BUF goes into a pipe that has room without
    // waiting; poll says whether there is room.
    pollfd room{fd_, POLLOUT, 0};
    int ready = ::poll(&room, 1, kDeathWriteWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (room.revents & POLLOUT) == 0) return;
    ssize_t n = ::write(fd_, bytes_ + done, std::min<size_t>(end - done, PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

// Kept to the end of the process: Halt's steps, exit() and the signal handlers
// may write it after everything else is gone.
OutputBuffer* gOutput = nullptr;

class ErrorBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (gOutput != nullptr) gOutput->pubsync();
    for (std::streamsize done = 0; done < count;) {
      ssize_t n = ::write(STDERR_FILENO, bytes + done, static_cast<size_t>(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done;
      done += n;
    }
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
};

constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGHUP, SIGTERM};
std::atomic<bool> gEnding{false};

// Writes the lines gathered once (a second signal during the write ends the
// process at once: the handling is back to the default and not blocked), then
// ends the process by the signal that came.
void OnEndingSignal(int sig) {
  int savedErrno = errno;
  if (!gEnding.exchange(true) && gOutput != nullptr) gOutput->WriteLinesAtDeath();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = savedErrno;
}

void KeepLinesAtSignals() {
  for (int sig : kEndingSignals) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

void FlushStandardOutput() {
  if (gOutput != nullptr) gOutput->pubsync();
}

}  // namespace

std::ostream& StandardOutput() {
  static std::ostream* out = [] {
    gOutput = new OutputBuffer(STDOUT_FILENO);
    AddFinalExitStep(FlushStandardOutput);
    std::atexit(FlushStandardOutput);
    if (!gOutput->LineByLine()) KeepLinesAtSignals();
    return new std::ostream(gOutput);
  }();
  return *out;
}

std::ostream& StandardError() {
  static std::ostream* err = new std::ostream(new ErrorBuffer());
  return *err;
}

}  // namespace platform
