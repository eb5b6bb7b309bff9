// Standard output and standard error of the programs without a screen
// (tarnwickctl): what they print goes out whole and in order, in few system
// calls. Standard output is gathered and written in blocks when it is a file or
// a pipe, a line at a time on a terminal; standard error is written at once,
// after whatever standard output still holds, so the two keep their order when
// both go to one place.
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <streambuf>

namespace platform {

// A stream buffer that writes to a descriptor. On a terminal every line goes out
// as it ends; elsewhere the bytes are gathered and written a block at a time,
// when the block is full and when the stream is flushed. A failed write fails
// the stream (badbit, errno left as the host set it) and drops what follows.
class OutputBuffer : public std::streambuf {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  // Asks the host once whether fd is a terminal.
  explicit OutputBuffer(int fd);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  bool LineByLine() const { return lineByLine_; }

  // For the handler of a signal that ends the process: writes the complete lines
  // gathered, unless a write of them was under way when the signal came (its
  // bytes are the host's by then), and gives up on a reader that takes none for
  // a moment instead of holding the process. Async-signal-safe; the buffer is
  // not to be used afterwards.
  void WriteLinesAtDeath();

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Writes the gathered bytes; false once a write has failed.
  bool WriteOut();
  bool WriteAll(const char* bytes, size_t count);

  int fd_;
  bool lineByLine_;
  bool failed_ = false;
  // Read by the signal handler: the count is published only after the bytes
  // are in place, and writing_ marks the writes that hand them to the host.
  std::atomic<size_t> used_{0};
  std::atomic<bool> writing_{false};
  char bytes_[kBlockBytes];
};

// The process's standard output (descriptor 1) through an OutputBuffer. On its
// first use it is also flushed by Halt's final steps and at exit(); and, when it
// gathers (not a terminal), SIGINT, SIGHUP and SIGTERM that would end the
// process at once (their default action) first write the complete lines it
// holds, then end it by the same signal. A signal ignored or handled before the
// first use keeps that handling.
std::ostream& StandardOutput();
// The process's standard error (descriptor 2), unbuffered: every write goes to
// the host at once, after what StandardOutput still holds.
std::ostream& StandardError();

}  // namespace platform
