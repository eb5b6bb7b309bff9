// Where the engine's and the BBS layer's messages and fatal conditions go: the
// fault kinds, the Status every call that can fail returns, the Reporter that receives
// every message, and the engine state of one installation (its host, its
// reporter and the sticky failure that stops an operation after a fault). Two
// engines share nothing: a failure pending on one leaves the other working.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/timing.h"

namespace datafile {

// What went wrong. The engine's own kinds first, then those of the BBS layer.
enum class FaultKind : uint8_t {
  Read,             // a positioned read failed after its retries (exit code 2)
  Write,            // a positioned write failed after its retries (exit code 2)
  Lock,             // the header lock was refused after its attempts (not fatal)
  Unlock,           // releasing the header lock failed (not fatal)
  Share,            // file sharing is missing or broken: codes 1, 6, 36 (exit code 2)
  Damage,           // a data file's header or links cannot be right (exit code 2)
  DosVersion,       // locking asked for under DOS below 3.30 (exit code 2)
  FatalIo,          // a size query, close or configuration read failed (exit code = code)
  Open,             // a data file could not be opened (not fatal; code = DOS code)
  ConfigMissing,    // CONFIG.SL2 was found nowhere or could not be opened (not fatal)
  VersionMismatch,  // CONFIG.SL2 has another layout (exit code 1)
};

// The report's own word for the kinds that have one ("READ", ...), else "".
const char* FaultKindWord(FaultKind kind);

// The outcome of an operation: ok, or the fault with its kind, error code, the
// file's path (code page 437 bytes, as opened) and the record concerned (0 when
// none is known). detail is the damage description or the extra text of a kind.
// Every call that can fail returns one, and no caller may drop it unseen.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Fault(FaultKind kind, uint16_t code, std::string file, int32_t record = 0,
                      std::string detail = {});

  bool IsOk() const { return !failed_; }
  FaultKind Kind() const { return kind_; }
  uint16_t Code() const { return code_; }
  const std::string& File() const { return file_; }
  int32_t Record() const { return record_; }
  const std::string& Detail() const { return detail_; }
  // The line the program shows for the fault ("READ Error 5 on file USER.SL2").
  std::string ToString() const;
  // True for the kinds that end the full-screen program.
  bool IsFatal() const;
  // The exit code the full-screen program ends with for a fatal kind.
  int ExitCode() const;

 private:
  bool failed_ = false;
  FaultKind kind_ = FaultKind::Read;
  uint16_t code_ = 0;
  std::string file_;
  int32_t record_ = 0;
  std::string detail_;
};

// The DOS code a fault stands for, as the exit report and the messages that name
// a code give it: the fault's own code, and for damage 100, the code of a corrupt
// file.
uint16_t DosCodeOf(const Status& fault);

// Receives every message and fatal condition of the engine and the BBS layer.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // A condition the program rides out (LOCK, UNLOCK, a file that did not open).
  virtual void Message(const Status& fault) = 0;
  // A condition that ends the operation. A reporter may end the process here;
  // when it returns, the operation unwinds and the failure stays pending
  // (EngineState::Failure) so that nothing is written after it and no success is claimed.
  virtual void Fatal(const Status& fault) = 0;
};

// Writes each condition's line to a stream (when one is given), keeps every
// condition in order, and returns.
class StreamReporter : public Reporter {
 public:
  StreamReporter() = default;
  explicit StreamReporter(std::ostream& out) : out_(&out) {}
  void Message(const Status& fault) override;
  void Fatal(const Status& fault) override;
  const std::vector<Status>& Reports() const { return reports_; }
  void Clear() { reports_.clear(); }

 private:
  std::ostream* out_ = nullptr;
  std::vector<Status> reports_;
};

// The data file engine of one installation: the host its files live on, the
// reporter its messages go to, and what the engine remembers between calls.
// Every file opened through it keeps a pointer to it (SharedFile::engine), so
// the engine must outlive its files; the host and the reporter must outlive it.
struct EngineState {
  EngineState(platform::Env& host, Reporter& output) : Host(&host), Output(&output) {}
  platform::Env* Host;
  Reporter* Output;
  // The DOS code of the last transfer or open, for the exit report (callers
  // take the code of a call from the Status it returns).
  uint16_t LastIoResult = 0;
  bool MultinodeLocking = false;
  // How the engine's waits measure time (platform::WaitMethodCode); the loader
  // sets it from the configuration.
  uint8_t WaitMethod = platform::WaitDosClock;
  platform::DosVersion DosVersion;
  // The first fatal condition not yet cleared, and the number of
  // FailuresToCaller open.
  Status Failure;
  int CallerScopes = 0;
};

// Hands a non-fatal condition to the engine's reporter.
void Report(EngineState& engine, const Status& fault);
// A fatal condition: given to the reporter (which may end the process) unless a
// FailuresToCaller is open; in both cases it then stays pending on this engine,
// the first one only, until cleared, and is what the operation returns.
void Fail(EngineState& engine, const Status& fault);
// True while a fatal condition is pending on the engine: its transfers then
// neither read (the buffer is zeroed) nor write, and every operation returns as
// failed. Other engines go on.
bool Failed(const EngineState& engine);
// Forgets the pending failure, so that work on another file can go on.
void ClearFailure(EngineState& engine);

// While one lives on an engine, its fatal conditions are not handed to the
// reporter (which in the full-screen program ends it): the caller takes them
// from the Status the calls return. On leaving, a failure that arose inside is
// cleared; a failure already pending on entry stays pending.
class FailuresToCaller {
 public:
  explicit FailuresToCaller(EngineState& engine);
  ~FailuresToCaller();
  FailuresToCaller(const FailuresToCaller&) = delete;
  FailuresToCaller& operator=(const FailuresToCaller&) = delete;

 private:
  EngineState& engine_;
  bool pendingBefore_ = false;
};

}  // namespace datafile
