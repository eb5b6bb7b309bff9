// The fault texts and exit codes, the stream reporter, and an engine's pending
// failure with the scope in which a caller takes the fatal conditions itself.
#include "datafile/report.h"

#include <ostream>
#include <string>
#include <utility>

#include "datafile/shared_file.h"
#include "platform/dos.h"

namespace datafile {

namespace {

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

uint16_t DosCodeOf(const Status& fault) {
  return fault.Kind() == FaultKind::Damage && !fault.IsOk() ? kShortRead : fault.Code();
}

void StreamReporter::Message(const Status& fault) {
  reports_.push_back(fault);
  if (out_ != nullptr) *out_ << fault.ToString() << '\n';
}

void StreamReporter::Fatal(const Status& fault) {
  Message(fault);
}

void Report(EngineState& engine, const Status& fault) {
  engine.Output->Message(fault);
}

void Fail(EngineState& engine, const Status& fault) {
  // The pending failure is set only after the reporter returns, so that the exit
  // chain of a reporter that ends the process runs as it always did.
  if (engine.CallerScopes == 0) engine.Output->Fatal(fault);
  if (engine.Failure.IsOk()) engine.Failure = fault;
}

bool Failed(const EngineState& engine) {
  return !engine.Failure.IsOk();
}

void ClearFailure(EngineState& engine) {
  engine.Failure = Status::Ok();
}

FailuresToCaller::FailuresToCaller(EngineState& engine)
    : engine_(engine), pendingBefore_(Failed(engine)) {
  ++engine_.CallerScopes;
}

FailuresToCaller::~FailuresToCaller() {
  --engine_.CallerScopes;
  if (!pendingBefore_) ClearFailure(engine_);
}

}  // namespace datafile
