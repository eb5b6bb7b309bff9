// The five alias commands of the main menu: Add, Change, Delete, List and Search.
// Each works on the installation it is given, draws from row 3 down and returns
// to the menu.
#pragma once

#include <string_view>

#include "bbs/installation.h"
#include "bbs/records.h"
#include "platform/text.h"
#include "tarnwick_version.h"

namespace commands {

using platform::Text;

// The program title as the title bar shows it.
inline constexpr std::string_view kProgramTitle = "Tarnwick v" TARNWICK_VERSION;

void AddAliasCommand(bbs::Installation& installation);
void ChangeAliasCommand(bbs::Installation& installation);
void DeleteAliasCommand(bbs::Installation& installation);
void AliasListCommand(bbs::Installation& installation);
void SearchCommand(bbs::Installation& installation);

// True when an alias record of installation holds alias at a record number other
// than own.
bool AliasBelongsToOther(bbs::Installation& installation, const Text& alias, bbs::RecordNumber own);

}  // namespace commands
