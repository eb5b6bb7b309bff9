// Tasks over several threads (platform/parallel.h): every task runs exactly
// once whatever the count, a task that throws stops none of the others and its
// exception reaches the caller, a signal sent to the process while workers run
// is handled on the caller's thread (where the program's handlers expect it),
// and a host out of threads still runs every task, on the caller's thread.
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
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no filter, 11 a task not run on the caller";
}

TEST(ParallelTest, WorkersAreTheCoresAllowedUpToEight) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(Workers(), std::min(CPU_COUNT(&allowed), 8));
}

}  // namespace
}  // namespace platform
