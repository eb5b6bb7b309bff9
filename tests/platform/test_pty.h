// A pseudo-terminal for tests of the terminal backend: the program side is
// handed to the console, what the console sends is collected by a thread.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// A pseudo-terminal of a given size whose output is collected by a thread.
class Pty {
 public:
  Pty(int columns, int rows) {
    winsize w{};
    w.ws_col = static_cast<unsigned short>(columns);
    w.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &w), 0);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    reader_.join();
    close(master_);
  }
  int Slave() const { return slave_; }
  int Master() const { return master_; }
  void Resize(int columns, int rows) {
    winsize w{};
    w.ws_col = static_cast<unsigned short>(columns);
    w.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &w);
  }
  void Type(std::string_view bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
  }
  // What it received so far.
  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // Closes the terminal and returns all it received.
  std::string Finish() {
    close(slave_);
    slave_ = -1;
    reader_.join();
    reader_ = std::thread([] {});
    return output_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace platform
