// Tasks over several threads (platform/parallel.h): every task runs exactly
// once whatever the count, a task that throws stops none of the others and its
// exception reaches the caller, a signal sent to the process while workers run
// is handled on the caller's thread (where the program's handlers expect it),
// a host out of threads still runs every task, on the caller's thread, and a
// copy in pieces gives the bytes of memcpy at any size and alignment.
#include "platform/parallel.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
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

// A host that starts no thread: a child whose clone and clone3 fail with
// EAGAIN, as when a user's process limit is reached.
TEST(ParallelTest, AHostOutOfThreadsRunsEveryTaskOnTheCallersThread) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    struct sock_filter refuse[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof refuse / sizeof refuse[0]),
                                 refuse};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(10);
    }
    const long caller = static_cast<long>(::syscall(SYS_gettid));
    std::vector<long> ranOn(100, 0);
    RunTasks(100, [&](int i) {
      ranOn[static_cast<size_t>(i)] = static_cast<long>(::syscall(SYS_gettid));
    });
    for (long tid : ranOn) {
      if (tid != caller) _exit(11);
    }
    std::vector<uint8_t> in(9 << 20, 5), out(in.size(), 0);
    CopyBytes(out.data(), in.data(), in.size());
    _exit(out == in ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no filter, 11 a task not run on the caller, 12 copy";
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
