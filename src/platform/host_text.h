// What the host says, for the messages of programs without a screen: a path as
// it is found on the host, the host's own reason beside a DOS error code, the
// hint for a DOS drive that has no mapping, and whether standard error is a
// terminal (for progress lines).
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace platform {

// The host path of a DOS path with each existing component spelled as it is on
// disk (USER.SL2 found as user.sl2 prints user.sl2); the mapped path, else the
// DOS path itself, when it cannot be resolved.
std::string HostPathAsFound(Env& env, const std::string& dosPath);

// The host's words for a DOS error code, as strerror gives them for the host
// error behind it (DosErrorFromErrno's table read backwards). Empty for DosOk.
std::string HostReason(uint16_t dosCode);

// "DOS error N: reason", the one form of a DOS code in messages.
std::string DosErrorText(uint16_t dosCode);

// The host's words for an errno value the standard streams left.
std::string ErrnoText(int error);

// For a DOS path on a drive letter that no TARNWICK_DRIVE_<X> maps: a sentence
// naming the variable to set. Empty otherwise.
std::string DriveMappingHint(Env& env, const std::string& dosPath);

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

}  // namespace platform
