// Work spread over the host's cores: the pieces of a bulk read, the judgement
// of two files' images, the pieces of a tree's walk, the steps a dry run takes
// ahead. The engine runs only work on memory here; every call it makes to the
// host stays on the caller's thread, in its order, so what other processes and
// the fault tests see is unchanged.
#pragma once

#include <functional>

namespace platform {

// Threads worth running at once: the cores this process may use, at most 8.
int Workers();

// Runs task(0) to task(count - 1), each once, on up to Workers() threads (the
// caller's among them), and returns when all have run. Where no thread can be
// started the tasks run one after another on the caller's thread. Asynchronous
// signals go to the caller's thread only. A task that throws does not stop the
// others; once all have run, the exception of the lowest-numbered one that
// threw is thrown again here.
void RunTasks(int count, const std::function<void(int)>& task);

}  // namespace platform
