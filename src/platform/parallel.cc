// Tasks on several threads (parallel.h). Workers take the next task
// from a shared counter, so a slow task does not hold the others up; each task
// writes its own results, so the order they run in changes nothing.
#include "platform/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr int kMostWorkers = 8;

// While alive, threads started take a mask that keeps the asynchronous signals
// (an interrupt, a hang-up, a timer) away from them: those go to the caller's
// thread, whose handlers expect them there. A fault a worker's own access
// raises (a bus error on a file cut under its mapping) is still its own.
class AsynchronousSignalsHeld {
 public:
  AsynchronousSignalsHeld() {
    sigset_t held;
    sigfillset(&held);
    for (int synchronous : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      sigdelset(&held, synchronous);
    }
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~AsynchronousSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  AsynchronousSignalsHeld(const AsynchronousSignalsHeld&) = delete;
  AsynchronousSignalsHeld& operator=(const AsynchronousSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

int Workers() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return std::clamp(cores, 1, kMostWorkers);
}

void RunTasks(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  const int threads = std::min(count, Workers());
  std::atomic<int> next{0};
  // One task's exception does not keep the others from running; the first by
  // task number is the one thrown again, whichever thread met it.
  std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
  auto work = [&] {
    for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        task(i);
      } catch (...) {
        failures[static_cast<size_t>(i)] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> started;
  {
    AsynchronousSignalsHeld held;
    for (int worker = 1; worker < threads; ++worker) {
      // A host out of threads leaves the tasks to those already started.
      try {
        started.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  work();
  for (std::thread& t : started) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace platform
