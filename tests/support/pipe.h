// A one-byte signal between a test and the processes it forks: the handshake that
// real-process tests use instead of sleeping.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace fixture {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Send(char c = '.') { EXPECT_EQ(::write(fds_[1], &c, 1), 1); }
  // False when every writer has gone without sending.
  bool Receive() {
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace fixture
