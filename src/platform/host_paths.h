// Inside the platform layer only: turning DOS paths into host paths, with the
// case-blind lookup of existing names, and the DOS error of a failed path call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace platform {

// MapDosPath (drive variables from variables), then each component that does not exist under its
// exact name is replaced by an existing entry whose name matches it case-blind. Components that
// match nothing are kept as given (so a new file gets the name it was given).
// A path holding a NUL byte names no file: false with "file not found" (2).
bool ResolveDosPath(Env& variables, const std::string& dosPath, std::string* hostPath,
                    uint16_t* error);

// DOS error of a path call that failed with error: a missing file whose folder
// is missing too is "path not found" (3), as DOS reports it.
uint16_t PathError(int error, const std::string& hostPath);

}  // namespace platform
