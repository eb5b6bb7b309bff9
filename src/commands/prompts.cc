// Screen and key helpers shared by the alias commands: banner, name fields,
// message lines, questions and key waits.
#include "commands/prompts.h"

#include "bbs/dates.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "console/field.h"
#include "console/screen.h"
#include "platform/console.h"

namespace commands {

using namespace std::string_view_literals;

void DrawBanner(std::string_view banner) {
  console::BlankCells(1, 3, 1360);
  console::SetColors(kWhite, kRed);
  console::WriteCentered(3, 80, Text(banner));
}

Text EnterName(uint8_t column, uint8_t row, const Text& start) {
  Text& typed = console::PromptField(column, row, bbs::NameLength, start);
  bbs::TrimSpaces(typed);
  typed.Cut(bbs::NameLength);
  return typed;
}

Text AskUserName() {
  console::WriteAt(1, 5, kCyan, kBlack, "Enter User Name :"sv);
  return EnterName(19, 5);
}

Text AskAliasAsTyped() {
  console::WriteAt(1, 5, kCyan, kBlack, "Enter Alias Name :"sv);
  return console::PromptField(20, 5, bbs::NameLength);
}

bool FindTypedUser(bbs::Installation& installation, const Text& name) {
  bbs::CommandRecords& shared = installation.Records;
  // A fault ends the program in the screen's reporter; where one returns, the
  // number is 0.
  static_cast<void>(bbs::FindUser(installation, name, shared.SharedUser, shared.SharedUserNumber));
  if (shared.SharedUserNumber != 0) return true;
  WriteSorry(7, " - This user does NOT exist!");
  PressAnyKey(9);
  return false;
}

void WriteQuestion(uint8_t column, uint8_t row, uint8_t fore, uint8_t highlight,
                   std::string_view open, std::string_view first, std::string_view second,
                   std::string_view close) {
  console::WriteAt(column, row, fore, kBlack, open);
  console::WriteColored(highlight, kBlack, first);
  console::WriteColored(fore, kBlack, "/"sv);
  console::WriteColored(highlight, kBlack, second);
  console::WriteColored(fore, kBlack, close);
}

uint8_t ReadCommandKey() {
  uint8_t key = console::UpperCaseKey(platform::ReadKey());
  console::LastKey() = key;
  if (key == 0) platform::ReadKey();
  return key;
}

void WriteMessage(uint8_t row, uint8_t headFore, std::string_view head, std::string_view detail,
                  bool endLine) {
  console::WriteAt(1, row, headFore, kBlack, head);
  // A detail naming a path can be longer than the row: it breaks at a blank.
  console::SetColors(kWhite, kBlack);
  platform::WriteWrapped(detail);
  if (endLine) platform::WriteLine();
}

void WriteSorry(uint8_t row, std::string_view detail, bool endLine) {
  WriteMessage(row, kLightRed, "SORRY!", detail, endLine);
}

std::string DosErrorText(uint16_t error) {
  return " (DOS error " + std::to_string(error) + ").";
}

void PressAnyKey(uint8_t row, bool endLine, uint8_t column, uint8_t fore) {
  console::WriteAt(column, row, fore, kBlack, "Press Any Key To Continue"sv);
  if (endLine) platform::WriteLine();
  ReadCommandKey();
}

void ShowAliasStored(bbs::AliasOutcome outcome, bbs::AliasOutcome success, uint8_t headFore,
                     std::string_view head, std::string_view detail, std::string_view refusal) {
  if (outcome == success) {
    WriteMessage(9, headFore, head, detail);
  } else if (outcome == bbs::AliasOutcome::UserGone) {
    // Removed or replaced by another node meanwhile: no success is claimed.
    WriteSorry(9, " - This user does NOT exist!");
  } else {
    // Equal to a user's real name, taken by another node meanwhile, or the lock
    // was refused: the user record stays as it is.
    WriteSorry(9, refusal);
  }
  PressAnyKey(11);
}

}  // namespace commands
