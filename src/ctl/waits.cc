// The lock-wait lines, --timeout and the progress line of tarnwickctl (see
// waits.h). The engine's own retries stay as they are: the watch only speaks
// about them and, past the timeout, lets them run out without waiting.
#include "ctl/waits.h"

#include <ostream>

#include "platform/host_text.h"
#include "platform/timing.h"

namespace ctl {

namespace {

// A wait shorter than this is an ordinary moment of sharing: nothing is said.
constexpr uint64_t kFirstLineMs = 2000;
// Then a line every so often, so a long wait shows it is still a wait.
constexpr uint64_t kNextLineMs = 10000;
// The header range that other nodes lock for their updates.
constexpr uint32_t kHeaderBytes = 12;

bool IsConflict(uint16_t code) {
  return code == platform::DosLockViolation || code == platform::DosAccessDenied;
}

}  // namespace

WaitWatch::WaitWatch(platform::Env* target, std::ostream* err, int64_t timeoutMs, std::ostream* out)
    : EnvWrapper(target), err_(err), timeoutMs_(timeoutMs), out_(out) {}

// Only a successful open names its handle, since *h need not hold one after a failure. The entry
// lasts until Close, and a handle number used again gets the new path.
void WaitWatch::Opened(uint16_t code, const std::string& path, platform::Handle* h) {
  if (code == platform::DosOk) paths_[*h] = path;
}

uint16_t WaitWatch::Open(const std::string& p, platform::Access a, platform::Handle* h) {
  uint16_t code = EnvWrapper::Open(p, a, h);
  Opened(code, p, h);
  return code;
}
uint16_t WaitWatch::Create(const std::string& p, platform::Handle* h) {
  uint16_t code = EnvWrapper::Create(p, h);
  Opened(code, p, h);
  return code;
}
uint16_t WaitWatch::CreateNew(const std::string& p, platform::Handle* h) {
  uint16_t code = EnvWrapper::CreateNew(p, h);
  Opened(code, p, h);
  return code;
}
uint16_t WaitWatch::OpenAppend(const std::string& p, platform::Handle* h) {
  uint16_t code = EnvWrapper::OpenAppend(p, h);
  Opened(code, p, h);
  return code;
}
uint16_t WaitWatch::Close(platform::Handle h) {
  // Ends a wait still counted on this handle, so that Tick does not go on timing a file that is
  // closed.
  if (waitingOn_ == h) Conflict(h, false);
  paths_.erase(h);
  return EnvWrapper::Close(h);
}

uint16_t WaitWatch::Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) {
  uint16_t code = EnvWrapper::Read(h, b, c, d);
  Note(h, code);
  return code;
}
uint16_t WaitWatch::Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) {
  uint16_t code = EnvWrapper::Write(h, b, c, d);
  Note(h, code);
  return code;
}
uint16_t WaitWatch::Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) {
  uint16_t code = EnvWrapper::Lock(h, unlock, o, l);
  // An unlock that succeeds says nothing about another process's lock; noting it would end a wait
  // that is still going on.
  if (!unlock) Note(h, code);
  return code;
}
uint16_t WaitWatch::PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                                   bool checkLocks) {
  uint16_t code = Target()->PositionedRead(h, b, p, c, d, checkLocks);
  Note(h, code);
  return code;
}
uint16_t WaitWatch::PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c,
                                    uint16_t* d, bool checkLocks) {
  uint16_t code = Target()->PositionedWrite(h, b, p, c, d, checkLocks);
  Note(h, code);
  return code;
}
uint16_t WaitWatch::ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) {
  uint16_t code = EnvWrapper::ForeignLockHeld(h, o, l, held);
  // Only the header test is a wait: a search waiting out another node's update.
  // Other probes merely choose checked reads.
  if (code == platform::DosOk && o == 0 && l == kHeaderBytes) Conflict(h, *held);
  return code;
}

// Codes other than success and a conflict leave the wait as it is: they neither start nor end one.
void WaitWatch::Note(platform::Handle h, uint16_t code) {
  if (IsConflict(code)) {
    Conflict(h, true);
  } else if (code == platform::DosOk) {
    Conflict(h, false);
  }
}

// Keeps at most one wait, on waitingOn_. Repeated conflicts on the same handle leave since_ alone,
// so the retries of one lock add up to one wait, and success on a different handle does not end
// it.
void WaitWatch::Conflict(platform::Handle h, bool conflict) {
  if (!conflict) {
    if (waitingOn_ != h) return;
    waitedBefore_ += static_cast<int64_t>(MonotonicMilliseconds() - since_);
    waitingOn_ = platform::kNoHandle;
    return;
  }
  if (waitingOn_ == h) return;
  // Adds the earlier handle's wait to waitedBefore_ before since_ is overwritten.
  if (waitingOn_ != platform::kNoHandle) Conflict(waitingOn_, false);
  waitingOn_ = h;
  since_ = MonotonicMilliseconds();
  announced_ = 0;
  if (out_ != nullptr) out_->flush();
}

// Runs just before each pause of the engine, so the clock is looked at between retries and not
// during a blocked call. Once timedOut_ is set nothing more is said.
void WaitWatch::Tick() {
  if (waitingOn_ == platform::kNoHandle || timedOut_) return;
  uint64_t waited = MonotonicMilliseconds() - since_;
  auto found = paths_.find(waitingOn_);
  std::string path = found == paths_.end() ? std::string("a data file")
                                           : platform::HostPathAsFound(*Target(), found->second);
  // The limit covers the waits of the whole run: with a timeout of 5000 and 3000 already in
  // waitedBefore_, the present wait is given up at 2000, and the message then says 2 s. A timeout
  // of 0 gives up at the first pause.
  if (timeoutMs_ >= 0 && waitedBefore_ + static_cast<int64_t>(waited) >= timeoutMs_) {
    timedOut_ = true;
    // Done even when err_ is null: quiet silences the message, not the timeout.
    if (waitMethod_ != nullptr) *waitMethod_ = platform::WaitInstant;
    if (err_ != nullptr) {
      *err_ << "tarnwickctl: gave up waiting for " << path << " after " << waited / 1000
            << " s (--timeout)\n"
            << std::flush;
    }
    return;
  }
  if (err_ == nullptr) return;
  // A first line at 2100 ms sets announced_ to 2100, so the next comes no earlier than 12100 ms.
  if (waited >= kFirstLineMs && (announced_ == 0 || waited >= announced_ + kNextLineMs)) {
    announced_ = waited;
    *err_ << "tarnwickctl: waiting for " << path << ": another process holds a lock on it ("
          << waited / 1000 << " s so far)\n"
          << std::flush;
  }
}

uint32_t WaitWatch::BiosTicks(bool* midnight) {
  Tick();
  return EnvWrapper::BiosTicks(midnight);
}
void WaitWatch::ReleaseSlice() {
  Tick();
  EnvWrapper::ReleaseSlice();
}
void WaitWatch::SleepMilliseconds(uint32_t ms) {
  Tick();
  EnvWrapper::SleepMilliseconds(ms);
}

void ProgressLine::Progress(int pass, int32_t i, int32_t count) {
  if (err_ == nullptr) return;
  uint64_t now = clock_.MonotonicMilliseconds();
  if (start_ == 0) start_ = now;
  // Calls at 0, 900, 1000, 1400 and 1500 ms after the start print at 1000 and 1500: shown_ lets
  // the first line through without the half-second gap.
  if (now - start_ < 1000 || (shown_ && now - last_ < 500)) return;
  last_ = now;
  shown_ = true;
  *err_ << "\rtarnwickctl: pass " << pass << " of 4: " << i << " of " << count << " records "
        << std::flush;
}

// A second call does nothing, so the destructor may follow an explicit Clear. start_ is kept, so
// progress reported afterwards shows again without another second's delay.
void ProgressLine::Clear() {
  if (!shown_ || err_ == nullptr) return;
  *err_ << "\r\033[K" << std::flush;
  shown_ = false;
}

}  // namespace ctl
