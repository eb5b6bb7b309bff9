// The user information report of the Search command: 16 lines of code page 437
// bytes, each ended by CR LF, the same for a report file and the printer.
#pragma once

#include <string>

#include "bbs/records.h"

namespace commands {

std::string UserInformationReport(const bbs::UserRecord& user, uint8_t dateFormat);

}  // namespace commands
