// The five alias commands of the main menu: Add, Change, Delete, List and Search.
// Each takes no arguments, draws from row 3 down and returns to the menu.
#pragma once

#include <string_view>

#include "bbs/alias_ops.h"
#include "bbs/records.h"
#include "platform/text.h"
#include "tarnwick_version.h"

namespace commands {

using platform::Text;

// The program title as the title bar shows it.
inline constexpr std::string_view kProgramTitle = "Tarnwick v" TARNWICK_VERSION;

void AddAliasCommand();
void ChangeAliasCommand();
void DeleteAliasCommand();
void AliasListCommand();
void SearchCommand();

// The alias test the screen shares with tarnwickctl (bbs/alias_ops.h).
using bbs::AliasBelongsToOther;

}  // namespace commands
