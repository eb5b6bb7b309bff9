// The fault texts and exit codes, the full-screen and stream reporters, the
// process-wide reporter and the pending failure with the scope that hands it to
// a caller who asked for a status.
#include "datafile/report.h"

#include <ostream>
#include <string>
#include <utility>

#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/exit.h"

namespace datafile {

namespace {

Reporter* gReporter = nullptr;

// Console output at the cursor, as bytes; a line longer than the row breaks at a
// blank (a damage line names a path and a fault).
void Say(std::string_view bytes) {
  platform::WriteWrapped(bytes);
}

// Ends the current console line unless the cursor is already at its start.
void FreshLine() {
  if (platform::WhereX() != 1) platform::WriteLine();
}

const char* ShareText(uint16_t code) {
  switch (code) {
    case platform::DosInvalidFunction:
      return "Share not detected.  Load SHARE.EXE or equivalent.";
    case platform::DosInvalidHandle:
      return "Invalid file handle";
    case platform::DosSharingBufferExceeded:
      return "SHARE buffer overflow";
    default:
      return nullptr;
  }
}

}  // namespace

const char* FaultKindWord(FaultKind kind) {
  switch (kind) {
    case FaultKind::Read:
      return "READ";
    case FaultKind::Write:
      return "WRITE";
    case FaultKind::Lock:
      return "LOCK";
    case FaultKind::Unlock:
      return "UNLOCK";
    default:
      return "";
  }
}

Status Status::Fault(FaultKind kind, uint16_t code, std::string file, int32_t record,
                     std::string detail) {
  Status s;
  s.failed_ = true;
  s.kind_ = kind;
  s.code_ = code;
  s.file_ = std::move(file);
  s.record_ = record;
  s.detail_ = std::move(detail);
  return s;
}

std::string Status::ToString() const {
  if (!failed_) return "OK";
  switch (kind_) {
    case FaultKind::Read:
    case FaultKind::Write:
    case FaultKind::Lock:
    case FaultKind::Unlock:
      return std::string(FaultKindWord(kind_)) + " Error " + std::to_string(code_) + " on file " +
             file_;
    case FaultKind::Share:
      if (const char* text = ShareText(code_)) return text;
      return "SHARE Error " + std::to_string(code_);
    case FaultKind::Damage:
      return "Damaged data file " + file_ + ": " + detail_;
    case FaultKind::DosVersion:
      return "DOS 3.3 or higher is required for running multinode systems.";
    case FaultKind::FatalIo:
      return "I/O Error " + std::to_string(code_) + (file_.empty() ? "" : " on file " + file_);
    case FaultKind::Open:
      return "Could not open " + file_;
    case FaultKind::ConfigMissing:
      return "Could Not Open CONFIG.SL2!";
    case FaultKind::VersionMismatch:
      return "Version mismatch -- Please run CONFIG program";
  }
  // Not reached: every kind has its case above (and -Wswitch keeps it so); the
  // compiler still asks for a value after the switch.
  return "";
}

bool Status::IsFatal() const {
  if (!failed_) return false;
  switch (kind_) {
    case FaultKind::Lock:
    case FaultKind::Unlock:
    case FaultKind::Open:
    case FaultKind::ConfigMissing:
      return false;
    default:
      return true;
  }
}

int Status::ExitCode() const {
  if (!IsFatal()) return 0;
  switch (kind_) {
    case FaultKind::FatalIo:
      return code_;
    case FaultKind::VersionMismatch:
      return 1;
    default:
      return kExitDataFileFatal;
  }
}

void ScreenReporter::Message(const Status& fault) {
  switch (fault.Kind()) {
    case FaultKind::ConfigMissing:
      // The shell draws its own abort lines for a missing configuration.
      return;
    case FaultKind::Open:
      FreshLine();
      break;
    default:
      break;
  }
  Say(fault.ToString());
  platform::WriteLine();
}

void ScreenReporter::Fatal(const Status& fault) {
  switch (fault.Kind()) {
    case FaultKind::FatalIo:
      // Only the exit report names it.
      break;
    case FaultKind::Share:
      // The share texts are told on a line of their own.
      platform::WriteLine();
      Say(fault.ToString());
      platform::WriteLine();
      break;
    case FaultKind::Damage:
      // At start-up the cursor stands behind the title on row 1.
      FreshLine();
      Say(fault.ToString());
      platform::WriteLine();
      break;
    default:
      Say(fault.ToString());
      platform::WriteLine();
      break;
  }
  platform::Halt(fault.ExitCode());
}

void StreamReporter::Message(const Status& fault) {
  reports_.push_back(fault);
  if (out_ != nullptr) *out_ << fault.ToString() << '\n';
}

void StreamReporter::Fatal(const Status& fault) {
  Message(fault);
}

void SetReporter(Reporter* reporter) {
  gReporter = reporter;
}

Reporter& CurrentReporter() {
  static ScreenReporter screen;
  return gReporter != nullptr ? *gReporter : screen;
}

void Report(const Status& fault) {
  CurrentReporter().Message(fault);
}

void Fail(const Status& fault) {
  EngineState& engine = Engine();
  // The pending failure is set only after the reporter returns, so that the exit
  // chain of a reporter that ends the process runs as it always did.
  if (engine.StatusScopes == 0) CurrentReporter().Fatal(fault);
  if (engine.Failure.IsOk()) engine.Failure = fault;
}

bool Failed() {
  return !Engine().Failure.IsOk();
}

const Status& PendingFailure() {
  return Engine().Failure;
}

void ClearFailure() {
  Engine().Failure = Status::Ok();
}

StatusScope::StatusScope(Status* out) : out_(out) {
  if (out_ == nullptr) return;
  *out_ = Status::Ok();
  pendingBefore_ = Failed();
  ++Engine().StatusScopes;
}

StatusScope::~StatusScope() {
  if (out_ == nullptr) return;
  --Engine().StatusScopes;
  if (Failed()) *out_ = PendingFailure();
  if (!pendingBefore_) ClearFailure();
}

}  // namespace datafile
