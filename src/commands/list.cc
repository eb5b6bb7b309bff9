// The List command: the alias tree walked in order into ALIAS.LST, then read
// back and shown 19 lines a page; ALIAS.LST is removed on every way out.
#include "commands/list.h"

#include <algorithm>

#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"
#include "datafile/file_header.h"
#include "datafile/walk.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace commands {

using namespace std::string_view_literals;

namespace {

constexpr size_t kWriteBlock = 8192;

void AppendPadded(std::string& line, const Text& text) {
  Text cut = text;
  cut.Cut(bbs::NameLength);
  line += cut.Str();
  line.append(static_cast<size_t>(bbs::NameLength - cut.Length()), ' ');
}

// Reads ALIAS.LST back line by line through the DOS calls.
class LineReader {
 public:
  LineReader(platform::Env& host, platform::Handle handle) : host_(host), handle_(handle) {}

  // The next line without its line end (empty at the end of the file). False on
  // a read error (Error() says which).
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_ && !Fill()) return false;
      if (len_ == 0) return true;
      uint8_t c = buffer_[pos_++];
      if (c == '\n') return true;
      if (c != '\r') line.push_back(static_cast<char>(c));
    }
  }
  // True at the end of the file; false on a read error.
  bool AtEnd(bool& end) {
    if (pos_ == len_ && !Fill()) return false;
    end = len_ == 0;
    return true;
  }
  uint16_t Error() const { return error_; }

 private:
  bool Fill() {
    uint16_t done = 0;
    error_ = platform::DosRead(host_, handle_, buffer_, sizeof buffer_, &done);
    pos_ = 0;
    len_ = error_ == 0 ? done : 0;
    return error_ == 0;
  }

  platform::Env& host_;
  platform::Handle handle_;
  uint8_t buffer_[4096];
  size_t pos_ = 0, len_ = 0;
  uint16_t error_ = 0;
};

// Records of the alias file. A failed size query ends the program in the
// screen's reporter; where one returns, the count is 0.
int32_t RecordsOf(bbs::Installation& installation) {
  int32_t count = 0;
  static_cast<void>(datafile::RecordCount(installation.Files.AliasFile, count));
  return count;
}

std::string Decimal(int64_t n) {
  return std::to_string(n);
}

// The trouble screen of the listing: rows 3 to 24 blanked, the reason, a key wait.
void ShowTrouble(const std::string& detail) {
  console::BlankCells(1, 3, 1760);
  WriteSorry(5, " - " + detail);
  PressAnyKey(7);
}

std::string DosTrouble(const char* what, uint16_t error) {
  return std::string(what) + " ALIAS.LST" + DosErrorText(error);
}

// Removes ALIAS.LST by name alone: no open first, so a listing that could not be
// opened again is still removed.
void RemoveListing(platform::Env& host) {
  platform::DosDelete(host, Text(kAliasListName));
}

void CloseList(platform::Env& host, platform::Handle& handle) {
  if (handle != platform::kNoHandle) platform::DosClose(host, handle);
  handle = platform::kNoHandle;
}

// Shows the lines page by page, then the closing prompt; a read failure shows
// its message instead. N at a page prompt ends at once.
void ShowPages(platform::Env& host, LineReader& in, platform::Handle& handle) {
  int i = 1;
  std::string line;
  for (;;) {
    if (!in.ReadLine(line)) {
      CloseList(host, handle);
      ShowTrouble(DosTrouble("Could not read", in.Error()));
      return;
    }
    const Text aliasPart(std::string_view(line).substr(0, 30));
    const Text namePart(line.size() > 30 ? std::string_view(line).substr(30, 25) : "");
    const uint8_t row = static_cast<uint8_t>(i + 3);
    console::WriteAt(2, row, kCyan, kBlack, aliasPart);
    console::WriteAt(28, row, kGreen, kBlack, "<"sv);
    console::WriteAt(30, row, kLightGreen, kBlack, ">"sv);
    console::WriteAt(32, row, kLightCyan, kBlack, namePart);
    ++i;
    if (i == 20) {
      WriteQuestion(2, 24, kLightGrey, kYellow, "More (", "Yes", "no", "):");
      if (ReadCommandKey() == 'N') return;
      console::BlankCells(1, 4, 1680);
      i = 1;
    }
    bool end = false;
    if (!in.AtEnd(end)) {
      CloseList(host, handle);
      ShowTrouble(DosTrouble("Could not read", in.Error()));
      return;
    }
    if (end) break;
  }
  CloseList(host, handle);
  PressAnyKey(static_cast<uint8_t>(i + 4), true, 2, kLightGrey);
}

}  // namespace

void WriteAliasListLine(AliasListOutput& out, const Text& aliasName, const Text& realName) {
  AppendPadded(out.pending, aliasName);
  out.pending.append(5, ' ');
  AppendPadded(out.pending, realName);
  out.pending += "\r\n";
  if (out.pending.size() >= kWriteBlock) FlushAliasList(out);
}

bool FlushAliasList(AliasListOutput& out) {
  size_t at = 0;
  while (out.error == 0 && at < out.pending.size()) {
    uint16_t count = static_cast<uint16_t>(std::min(out.pending.size() - at, kWriteBlock));
    uint16_t done = 0;
    out.error = platform::DosWrite(out.host, out.handle, out.pending.data() + at, count, &done);
    if (out.error == 0 && done < count) out.error = platform::DosDiskFull;
    at += done;
  }
  out.pending.clear();
  return out.error == 0;
}

bool WriteAliasSubtree(bbs::Installation& installation, AliasListOutput& out, bbs::RecordNumber n,
                       std::string& fault) {
  datafile::WalkResult walked = datafile::WalkInOrder(
      installation.Files.AliasFile, n,
      [&](bbs::RecordNumber, const uint8_t* bytes) {
        bbs::AliasRecord record;
        std::copy(bytes, bytes + installation.Files.AliasFile.recordSize, record.bytes.begin());
        WriteAliasListLine(out, record.AliasName(), record.RealName());
        return out.error == 0;
      },
      bbs::CompareAliasNames);
  switch (walked.stop) {
    case datafile::WalkStop::LinkOutside:
      fault = "tree walk: " +
              (walked.from == 0 ? std::string("the header") : "record " + Decimal(walked.from)) +
              " links to record " + Decimal(walked.to) + ", outside the " +
              Decimal(RecordsOf(installation)) + " records of the file";
      return false;
    case datafile::WalkStop::Loop:
      fault = "tree walk: the links run in a circle";
      return false;
    case datafile::WalkStop::Refused:
      // The LOCK report has been made; a list cut short is not shown as whole.
      fault = "ALIAS.SL2 stayed locked by another node; try the list again.";
      return false;
    default:
      return true;  // done, or stopped by a failed write (out.error)
  }
}

void AliasListCommand(bbs::Installation& installation) {
  platform::Env& host = installation.Host();
  AliasListOutput out(host);
  // Replaced by removing the old name and creating the file new: a create that
  // must not find the name never writes through a symbolic link another user
  // planted there.
  RemoveListing(host);
  uint16_t error = platform::DosCreateNew(host, Text(kAliasListName), &out.handle);
  if (error != 0) {
    out.handle = platform::kNoHandle;
    ShowTrouble(DosTrouble("Could not create", error));
    RemoveListing(host);
    return;
  }
  bbs::LimitToUserFileAccess(installation, out.handle);
  console::BlankCells(1, 3, 1360);
  console::WriteAt(1, 3, kWhite, kBlack, "Loading & Sorting Alias List..."sv);
  console::WriteColored(kLightGreen, kBlack, "Please Wait!"sv);
  platform::WriteLine();

  std::string fault;
  bbs::RecordNumber root = 0;
  // A failed header read is pending; the walk from a root of 0 then reads nothing.
  static_cast<void>(bbs::AliasRoot(installation, root));
  bool walked = WriteAliasSubtree(installation, out, root, fault);
  bool written = FlushAliasList(out);
  CloseList(host, out.handle);
  if (!walked) {
    // A damaged tree ends the program as it does in every other command: the
    // damage line, the exit report and exit code 2. The listing goes first.
    RemoveListing(host);
    datafile::ReportDamage(installation.Files.AliasFile.file, fault);
    return;
  }
  if (!written) {
    ShowTrouble(DosTrouble("Could not write", out.error));
    RemoveListing(host);
    return;
  }

  console::BlankCells(1, 3, 1360);
  platform::GotoXY(1, 3);
  console::SetColors(kWhite, kRed);
  console::WriteRun(80, ' ');
  platform::Handle handle = platform::kNoHandle;
  error = platform::DosOpen(host, Text(kAliasListName), &handle, platform::Access::ReadOnly);
  if (error != 0) {
    ShowTrouble(DosTrouble("Could not read", error));
  } else {
    console::WriteAt(1, 3, kWhite, kRed, " Alias Name                    Real Name"sv);
    LineReader in(host, handle);
    ShowPages(host, in, handle);
    CloseList(host, handle);
  }
  RemoveListing(host);
}

}  // namespace commands
