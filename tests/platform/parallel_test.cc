// Tasks over several threads (platform/parallel.h): every task runs exactly
// once whatever the count, a task that throws stops none of the others and its
// exception reaches the caller, a signal sent to the process while workers run
// is handled on the caller's thread (where the program's handlers expect it),
// and a copy in pieces gives the bytes of memcpy at any size and alignment.
#include "platform/parallel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

TEST(ParallelTest, EveryTaskRunsOnceWhateverTheCount) {
  for (int count : {0, 1, 2, 7, 100, 1000}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    RunTasks(count, [&](int i) { runs[static_cast<size_t>(i)].fetch_add(1); });
    for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(ParallelTest, ATaskThatThrowsStopsNoOtherAndItsExceptionReachesTheCaller) {
  std::vector<std::atomic<int>> runs(64);
  bool caught = false;
  try {
    RunTasks(64, [&](int i) {
      runs[static_cast<size_t>(i)].fetch_add(1);
      if (i == 5 || i == 40) throw std::runtime_error("task " + std::to_string(i));
    });
  } catch (const std::runtime_error& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "task 5");
  }
  EXPECT_TRUE(caught);
  for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
}

std::atomic<long> handledOn{0};
void NoteThread(int) {
  handledOn.store(static_cast<long>(::syscall(SYS_gettid)));
}

// Every task waits until the signal was handled, so the workers are all alive
// when the process is signalled; only the caller's thread may take it.
TEST(ParallelTest, ASignalToTheProcessIsHandledOnTheCallersThread) {
  struct sigaction action {
  }, before{};
  action.sa_handler = NoteThread;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  handledOn.store(0);
  const long caller = static_cast<long>(::syscall(SYS_gettid));
  std::atomic<int> started{0};
  const int count = Workers();
  RunTasks(count, [&](int) {
    if (started.fetch_add(1) + 1 == count) ::kill(::getpid(), SIGUSR1);
    while (handledOn.load() == 0) ::usleep(100);
  });
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(handledOn.load(), caller);
}

TEST(ParallelTest, CopyGivesTheBytesAtEverySizeAndAlignment) {
  std::mt19937 random(7);
  const size_t kMiB = size_t{1} << 20;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, kMiB + 3, 9 * kMiB + 123}) {
    for (size_t shift : {size_t{0}, size_t{1}, size_t{13}}) {
      SCOPED_TRACE(std::to_string(size) + " at +" + std::to_string(shift));
      std::vector<uint8_t> in(size + shift), out(size + shift + 1, 0xEE);
      for (uint8_t& b : in) b = static_cast<uint8_t>(random());
      CopyBytes(out.data() + shift, in.data() + shift, size);
      EXPECT_TRUE(std::equal(in.begin() + static_cast<ptrdiff_t>(shift), in.end(),
                             out.begin() + static_cast<ptrdiff_t>(shift)));
      EXPECT_EQ(out.back(), 0xEE) << "nothing written past the end";
    }
  }
}

TEST(ParallelTest, WorkersAreTheCoresAllowedUpToEight) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(Workers(), std::min(CPU_COUNT(&allowed), 8));
}

}  // namespace
}  // namespace platform
