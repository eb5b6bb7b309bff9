// Screen and key helpers shared by the alias commands, and the locked write-back
// of names into records that other nodes may be changing at the same time.
#include "commands/prompts.h"

#include "bbs/dates.h"
#include "bbs/user_files.h"
#include "console/field.h"
#include "console/screen.h"
#include "datafile/file_header.h"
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

bool FindTypedUser(const Text& name) {
  bbs::CommandRecords& shared = bbs::Shared();
  bbs::FindUser(name, shared.SharedUser, shared.SharedUserNumber);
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
  console::WriteColored(kWhite, kBlack, detail);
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

namespace {

// Read-modify-write of record n under the update lock of file. When the lock is
// refused (the engine has reported it) the write still happens, unlocked, so the
// operator's change is not lost; the re-read keeps the window to a moment.
template <typename Record, typename Check, typename Change>
bool RewriteRecord(datafile::DataFile& file, bbs::RecordNumber n,
                   void (*read)(bbs::RecordNumber, Record&),
                   void (*write)(bbs::RecordNumber, const Record&), Check stillSame, Change change,
                   Record& out) {
  bool locked = datafile::BeginUpdate(file, 0);
  Record fresh;
  read(n, fresh);
  bool same = fresh.Status() == 0 && stillSame(fresh);
  if (same) {
    change(fresh);
    write(n, fresh);
    out = fresh;
  }
  if (locked) datafile::EndUpdate(file);
  return same;
}

}  // namespace

bool StoreUserAlias(bbs::RecordNumber n, bbs::UserRecord& user, const Text& alias) {
  const Text realName = user.RealName();
  return RewriteRecord<bbs::UserRecord>(
      bbs::UserFile(), n, bbs::ReadUser, bbs::WriteUser,
      [&](const bbs::UserRecord& r) { return r.RealName() == realName; },
      [&](bbs::UserRecord& r) { r.SetAliasName(alias); }, user);
}

bool RewriteAliasNames(bbs::RecordNumber n, const Text& oldAlias, const Text& realName,
                       bbs::AliasRecord& record) {
  return RewriteRecord<bbs::AliasRecord>(
      bbs::AliasFile(), n, bbs::ReadAlias, bbs::WriteAlias,
      [&](const bbs::AliasRecord& r) { return r.AliasName() == oldAlias; },
      [&](bbs::AliasRecord& r) {
        r.SetRealName(realName);
        r.SetAliasName(oldAlias);
      },
      record);
}

}  // namespace commands
