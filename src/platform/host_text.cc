// The host's words for tarnwickctl's messages (see host_text.h): strerror of the
// host error that each DOS code stands for.
#include "platform/host_text.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/host_paths.h"

namespace platform {

namespace {

// File and path not found share ENOENT and so read the same in words; the number DosErrorText
// prints tells them apart. A code without a case here falls to EIO, so the caller still gets a
// text.
int UsualErrno(uint16_t code) {
  switch (code) {
    case DosInvalidFunction:
      return EINVAL;
    case DosFileNotFound:
      return ENOENT;
    case DosPathNotFound:
      return ENOENT;
    case DosTooManyOpenFiles:
      return EMFILE;
    case DosAccessDenied:
      return EACCES;
    case DosInvalidHandle:
      return EBADF;
    case DosLockViolation:
      return EAGAIN;
    case DosSharingBufferExceeded:
      return ENOLCK;
    case DosDiskFull:
      return ENOSPC;
    case DosFileExists:
      return EEXIST;
    default:
      return EIO;
  }
}

}  // namespace

std::string HostPathAsFound(Env& env, const std::string& dosPath) {
  std::string host;
  uint16_t error = DosOk;
  if (ResolveDosPath(env, dosPath, &host, &error)) return host;
  // The plain mapping needs no look at existing names, so it can still give a host path when the
  // lookup above fails.
  if (MapDosPath(env, dosPath, &host, &error)) return host;
  return dosPath;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may not be in buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string HostReason(uint16_t dosCode) {
  if (dosCode == DosOk) return {};
  return ErrnoText(UsualErrno(dosCode));
}

std::string DosErrorText(uint16_t dosCode) {
  // For DosOk the text ends after the colon, because HostReason is empty then.
  return "DOS error " + std::to_string(dosCode) + ": " + HostReason(dosCode);
}

std::string DriveMappingHint(Env& env, const std::string& dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':') return {};
  char letter = dosPath[0];
  // Folds the letter so that "c:" and "C:" both ask for TARNWICK_DRIVE_C.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return {};
  std::string variable = std::string("TARNWICK_DRIVE_") + letter;
  // A variable with an empty value counts as unmapped, so the hint is given for it too.
  if (!env.GetVariable(variable).empty()) return {};
  return std::string("drive ") + letter + ": has no host folder; set " + variable +
         " to the folder that stands for it";
}

bool StandardErrorIsTerminal() {
  return ::isatty(2) == 1;
}

}  // namespace platform
