// The Search command: finds an alias, shows its owner and, on request, the
// owner's details, and exports them as the user information report to a file
// the operator names or to the printer. It writes no record.
#include "commands/search.h"

#include <array>

#include "bbs/dates.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/field.h"
#include "console/screen.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace commands {

using namespace std::string_view_literals;

namespace {

constexpr uint8_t kReportFileLength = 45;

Text AccessLevels(const bbs::UserRecord& user) {
  return console::IntToText(user.AccessLevel1()) + Text("/") +
         console::IntToText(user.AccessLevel2());
}

Text Kilobytes(int32_t kb) {
  return console::LongToText(kb) + Text("K");
}

// The eleven detail values in screen and report order.
struct Detail {
  std::string_view screenLabel;
  const char* reportLabel;
  Text value;
};

std::array<Detail, 11> Details(const bbs::UserRecord& user, uint8_t dateFormat) {
  return {{
      {"Real Name     :", "Real Name     : ", user.RealName()},
      {"Alias Name    :", "Alias Name    : ", user.AliasName()},
      {"Location      :", "Location      : ", user.Location()},
      {"Phone No.     :", "Phone Number  : ", user.PhoneNumber()},
      {"First Time    :", "First Time    : ", bbs::DateText(user.FirstCallDate(), dateFormat)},
      {"Last Time     :", "Last Time     : ", bbs::DateText(user.LastCallDate(), dateFormat)},
      {"Total Calls   :", "Total Calls   : ", console::LongToText(user.TotalCalls())},
      {"System Type   :", "System Type   : ", user.SystemType()},
      {"Access Levels :", "Access Levels : ", AccessLevels(user)},
      {"Uploaded Kb   :", "Uploaded Kb   : ", Kilobytes(user.UploadedKb())},
      {"Downloaded Kb :", "Downloaded Kb : ", Kilobytes(user.DownloadedKb())},
  }};
}

// Row 17 cleared to white on black.
void ClearExportLine() {
  platform::GotoXY(1, 17);
  console::SetColors(kWhite, kBlack);
  console::WriteRun(80, ' ');
}

void ShowExportTrouble(const std::string& message) {
  ClearExportLine();
  console::WriteAt(1, 17, kLightRed, kBlack, message);
}

// Writes the report to the named file, replacing it. The name is refused when it
// names a file Tarnwick holds open, whatever its spelling: a typing slip must not
// overwrite the user base. Failures are shown on row 17.
void ExportToFile(bbs::Installation& installation, const Text& name, const std::string& report) {
  if (bbs::IsHeldOpenFile(installation, installation.Host().IdentityOfPath(name.Str()))) {
    ShowExportTrouble("Not written: " + name.Str() + " is a file in use.");
    return;
  }
  platform::Handle handle = platform::kNoHandle;
  // A new name is created private from the start; an existing one is replaced
  // (a symbolic link followed only where the host's protected rule would).
  uint16_t error = platform::DosCreateNew(installation.Host(), name, &handle);
  if (error == platform::DosFileExists)
    error = platform::DosCreate(installation.Host(), name, &handle);
  if (error == 0) {
    // The report holds a user's record: no more readers than USER.SL2 has.
    bbs::LimitToUserFileAccess(installation, handle);
    uint16_t done = 0;
    error = platform::DosWrite(installation.Host(), handle, report.data(),
                               static_cast<uint16_t>(report.size()), &done);
    if (error == 0 && done < report.size()) error = platform::DosDiskFull;
    uint16_t closed = platform::DosClose(installation.Host(), handle);
    if (error == 0) error = closed;
  }
  if (error != 0) ShowExportTrouble("Cannot write " + name.Str() + DosErrorText(error));
}

void ExportToPrinter(platform::Env& host, const std::string& report) {
  uint16_t error =
      platform::PrinterWrite(host, report.data(), static_cast<uint32_t>(report.size()));
  if (error != 0) ShowExportTrouble("The printer is not ready" + DosErrorText(error));
}

}  // namespace

std::string UserInformationReport(const bbs::UserRecord& user, uint8_t dateFormat) {
  static constexpr char kTitle[] = "\xC4\xC4\xCD\xCD User Information Report \xCD\xCD\xC4\xC4";
  std::string report;
  auto line = [&](const Text& text) { report += text.Str() + "\r\n"; };
  line(console::PadToCenter(80, Text(kTitle)));
  line(console::PadToCenter(80, Text(" Created by ")));
  line(console::PadToCenter(80, Text(kProgramTitle)));
  line(Text());
  for (const Detail& d : Details(user, dateFormat)) line(Text(d.reportLabel) + d.value);
  line(Text());
  return report;
}

void SearchCommand(bbs::Installation& installation) {
  bbs::CommandRecords& shared = installation.Records;
  DrawBanner(" Search By Alias ");
  const Text alias = AskAliasAsTyped();
  if (alias.Empty()) return;

  // A fault ends the program in the screen's reporter; where one returns, the
  // number is 0.
  static_cast<void>(
      bbs::FindAlias(installation, alias, shared.SharedAlias, shared.SharedAliasNumber));
  if (shared.SharedAliasNumber == 0) {
    WriteSorry(7, ", I didn't found a match!");
    return;
  }
  WriteMessage(7, kLightRed, "CONGRATULATIONS!", ", I found a match!");
  console::WriteAt(1, 9, kCyan, kBlack, "Match : "sv);
  console::WriteColored(kWhite, kBlack, shared.SharedAlias.AliasName());
  console::WriteColored(kLightGreen, kBlack, " <-> "sv);
  console::WriteColored(kWhite, kBlack, shared.SharedAlias.RealName());
  platform::WriteLine();

  WriteQuestion(1, 11, kCyan, kWhite, "View More Info (", "Yes", "no", ") : ");
  bool more = ReadCommandKey() != 'N';
  console::WriteColored(kCyan, kBlack, more ? "Yes"sv : "No"sv);
  platform::WriteLine();
  if (!more) return;

  // As above.
  static_cast<void>(bbs::FindUser(installation, shared.SharedAlias.RealName(), shared.SharedUser,
                                  shared.SharedUserNumber));
  if (shared.SharedUserNumber == 0) {
    WriteSorry(13, ", there's no more info on this user.");
    return;
  }

  console::BlankCells(1, 4, 1740);
  console::SetColors(kYellow, kBlue);
  console::WriteCentered(1, 80, Text(kProgramTitle));
  uint8_t row = 5;
  for (const Detail& d : Details(shared.SharedUser, installation.Config.Config.DateFormat())) {
    console::WriteAt(1, row, kCyan, kBlack, d.screenLabel);
    console::WriteAt(17, row, kWhite, kBlack, d.value);
    ++row;
  }

  ClearExportLine();
  console::WriteAt(1, 17, kLightGrey, kBlack, "Export to ["sv);
  console::WriteColored(kYellow, kBlack, "F"sv);
  console::WriteColored(kLightGrey, kBlack, "]ile, ["sv);
  console::WriteColored(kYellow, kBlack, "P"sv);
  console::WriteColored(kLightGrey, kBlack, "]rinter or ["sv);
  console::WriteColored(kYellow, kBlack, "N"sv);
  console::WriteColored(kLightGrey, kBlack, "]one : "sv);
  uint8_t choice = 0;
  while (choice != 'F' && choice != 'P' && choice != 'N') choice = ReadCommandKey();

  if (choice == 'F') {
    ClearExportLine();
    console::WriteAt(1, 17, kCyan, kBlack, "Enter FileName :"sv);
    const Text name = console::PromptField(18, 17, kReportFileLength);
    if (name.Empty()) return;
    ExportToFile(installation, name,
                 UserInformationReport(shared.SharedUser, installation.Config.Config.DateFormat()));
  } else if (choice == 'P') {
    ExportToPrinter(
        installation.Host(),
        UserInformationReport(shared.SharedUser, installation.Config.Config.DateFormat()));
  }
  PressAnyKey(19, true);
}

}  // namespace commands
