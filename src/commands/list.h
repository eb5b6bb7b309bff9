// The alias listing of the List command: the lines of ALIAS.LST (alias padded to
// 25, five blanks, owner padded to 25, CR LF) and the in-order walk of the alias
// tree that writes them, with an explicit stack instead of recursion.
#pragma once

#include <cstdint>
#include <string>

#include "bbs/installation.h"
#include "bbs/records.h"
#include "platform/env.h"
#include "platform/text.h"

namespace commands {

using platform::Text;

// The scratch file of the listing, in the current directory.
inline constexpr const char* kAliasListName = "ALIAS.LST";
// One line of ALIAS.LST without its CR LF.
constexpr int kAliasListLineLength = 55;

// Where the listing lines go: gathered and written to handle (on host) in blocks.
struct AliasListOutput {
  explicit AliasListOutput(platform::Env& on) : host(on) {}
  platform::Env& host;
  platform::Handle handle = platform::kNoHandle;
  std::string pending;
  uint16_t error = 0;  // the first DOS error of a write (39 for a full disk), else 0
};

// Appends the line of one alias record; names longer than 25 are cut.
void WriteAliasListLine(AliasListOutput& out, const Text& aliasName, const Text& realName);
// Writes what is gathered; false once any write failed (out.error says why).
bool FlushAliasList(AliasListOutput& out);

// Writes the lines of the subtree rooted at record n of the installation's
// ALIAS.SL2 in ascending
// alias order, exactly as a recursive in-order walk would. The stack holds at
// most one entry per record of the file, so a deep chain costs no process stack.
// False, with fault set to the damage it met (a link leading outside the file, or
// more visits than the file holds records: a circle), for ReportDamage. Stops early,
// returning true, when a write failed (out.error).
bool WriteAliasSubtree(bbs::Installation& installation, AliasListOutput& out, bbs::RecordNumber n,
                       std::string& fault);

}  // namespace commands
