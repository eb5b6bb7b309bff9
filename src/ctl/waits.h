// What tarnwickctl says while it waits for other processes and works through a
// long run: a line on standard error once another process's lock has been
// waited for longer than 2 s (which file, how long), the --timeout that cuts the
// engine's retries short, and a progress line for long runs on a terminal.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "platform/env.h"
#include "xref/engine.h"

namespace ctl {

// Wraps the host Env: it learns which file each handle is, notices the lock
// conflicts the engine meets on them (a refused lock, a transfer against another
// process's lock, a header held by another node's update) and watches the
// clock during the engine's waits.
class WaitWatch : public platform::EnvWrapper {
 public:
  // timeoutMs < 0: no limit of our own, the engine's retries decide. err null:
  // nothing is said (quiet). out: the command's output, flushed as each wait
  // begins, so that what was printed is seen while the command waits.
  WaitWatch(platform::Env* target, std::ostream* err, int64_t timeoutMs,
            std::ostream* out = nullptr);

  // True once the waits for other processes' locks passed the timeout; the
  // engine's remaining retries then run without waiting.
  bool TimedOut() const { return timedOut_; }
  // The wait method of the engine whose waits the timeout cuts short.
  void CutWaitsOf(uint8_t* waitMethod) { waitMethod_ = waitMethod; }

  uint16_t Open(const std::string& p, platform::Access a, platform::Handle* h) override;
  uint16_t Create(const std::string& p, platform::Handle* h) override;
  uint16_t CreateNew(const std::string& p, platform::Handle* h) override;
  uint16_t OpenAppend(const std::string& p, platform::Handle* h) override;
  uint16_t Close(platform::Handle h) override;
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override;
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override;
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override;
  // Sent straight to the target, so the read mapping stays in use.
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool checkLocks) override;
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool checkLocks) override;
  uint16_t ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) override;
  // Sent straight to the target: a bulk read checks no lock, so there is no
  // conflict to notice.
  uint16_t BulkRead(platform::Handle h, void* b, int64_t p, int64_t c, int64_t* d) override {
    return Target()->BulkRead(h, b, p, c, d);
  }
  // The target's mapping: what is read in place was read with no other
  // process's lock in its way, so there is no conflict to notice.
  platform::MappedView ViewMapping(platform::Handle h) override { return Target()->ViewMapping(h); }
  // The engine's waits pass through these.
  uint32_t BiosTicks(bool* midnight) override;
  void ReleaseSlice() override;
  void SleepMilliseconds(uint32_t ms) override;

 private:
  void Opened(uint16_t code, const std::string& path, platform::Handle* h);
  // After a call on handle h: conflict says whether another process's lock
  // stood in its way.
  void Note(platform::Handle h, uint16_t code);
  void Conflict(platform::Handle h, bool conflict);
  void Tick();

  std::ostream* err_;
  int64_t timeoutMs_;
  std::ostream* out_;
  std::map<platform::Handle, std::string> paths_;
  platform::Handle waitingOn_ = platform::kNoHandle;
  uint64_t since_ = 0;        // when the present wait began
  uint64_t announced_ = 0;    // the wait's length at its last line, 0 before the first
  int64_t waitedBefore_ = 0;  // the length of the earlier waits of this run
  bool timedOut_ = false;
  uint8_t* waitMethod_ = nullptr;
};

// "pass 2 of 4: 12,000 of 1,000,000 records" on standard error, rewritten in
// place at most every half second, once the run has lasted a second. Only for a
// terminal; the line is cleared when the run ends.
class ProgressLine : public xref::XrefObserver {
 public:
  // err null: no progress is shown. clock: the host whose time counts.
  ProgressLine(std::ostream* err, platform::Env& clock) : err_(err), clock_(clock) {}
  ~ProgressLine() override { Clear(); }
  void Progress(int pass, int32_t i, int32_t count) override;
  void Clear();

 private:
  std::ostream* err_;
  platform::Env& clock_;
  uint64_t start_ = 0, last_ = 0;
  bool shown_ = false;
};

}  // namespace ctl
