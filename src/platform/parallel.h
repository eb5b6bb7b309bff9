// Work on memory spread over the host's cores: the copy of a whole file out of
// its read mapping, the judgement of two files' images. Only work that touches
// memory alone runs here; every call to the host stays on the caller's thread,
// in its order, so what other processes and the fault tests see is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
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

// memcpy of count bytes, in pieces of at least 1 MB on Workers() threads: a
// large buffer's first touch of its pages is most of such a copy's time.
void CopyBytes(uint8_t* out, const uint8_t* in, size_t count);

}  // namespace platform
