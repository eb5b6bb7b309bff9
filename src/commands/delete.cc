// The Delete command: shows the alias and its owner, asks, then empties the
// owner's AliasName and returns the alias record to the free list.
#include "bbs/alias_ops.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"
#include "platform/console.h"

namespace commands {

using namespace std::string_view_literals;

void DeleteAliasCommand(bbs::Installation& installation) {
  bbs::CommandRecords& shared = installation.Records;
  DrawBanner(" Delete User's Alias ");
  const Text alias = AskAliasAsTyped();
  if (alias.Empty()) return;

  // A fault ends the program in the screen's reporter; where one returns, the
  // number is 0.
  static_cast<void>(
      bbs::FindAlias(installation, alias, shared.SharedAlias, shared.SharedAliasNumber));
  if (shared.SharedAliasNumber == 0) {
    WriteSorry(7, " - the alias specified does not exist.", false);
    PressAnyKey(9, true);
    return;
  }
  WriteMessage(7, kLightRed, "CONGRATULATIONS!", " - I found a match!");
  console::WriteAt(1, 9, kCyan, kBlack, "Match :"sv);
  console::WriteAt(9, 9, kWhite, kBlack, shared.SharedAlias.AliasName());
  console::WriteColored(kGreen, kBlack, " <"sv);
  console::WriteColored(kWhite, kBlack, "-"sv);
  console::WriteColored(kLightGreen, kBlack, "> "sv);
  console::WriteColored(kWhite, kBlack, shared.SharedAlias.RealName());
  platform::WriteLine();

  WriteQuestion(1, 11, kCyan, kLightCyan, "Are you sure (", "yes", "No", ") :");
  if (ReadCommandKey() != 'Y') {
    console::WriteAt(24, 11, kWhite, kBlack, "No"sv);
    platform::WriteLine();
    return;
  }
  console::WriteAt(24, 11, kWhite, kBlack, "Yes"sv);
  platform::WriteLine();

  // The command ends here whatever happened: a refusal has been reported, and the
  // next List shows what the file holds.
  static_cast<void>(bbs::DeleteUserAlias(installation, alias, shared.SharedAlias, shared.SharedUser,
                                         shared.SharedUserNumber));
}

}  // namespace commands
