// X-Ref: the panel with its counters and gauges, the record step, and the four
// passes that restore the relations between USER.SL2 and ALIAS.SL2, each repair
// written at once through the user and alias file operations.
#include "xref/xref.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "console/box.h"
#include "console/screen.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "platform/console.h"

namespace xref {

namespace {

using namespace std::string_view_literals;
using bbs::AliasRecord;
using bbs::RecordNumber;
using bbs::UserRecord;
using platform::Text;

constexpr uint8_t kFullBlock = 219;
constexpr uint8_t kLightShade = 176;
constexpr uint8_t kTrackColumn = 22;
constexpr uint8_t kTrackCells = 40;
constexpr uint8_t kPercentColumn = 64;
constexpr uint8_t kTitleRow = 13;
constexpr uint8_t kFoundRow = 10;
constexpr uint8_t kFixedRow = 11;
constexpr uint8_t kCounterColumn = 29;

constexpr const char* kPassTitles[4] = {
    "Verifying if users aliases exist on ALIAS.SL2 file.",
    "Verifying if users aliases exist as REAL names.",
    "Verifying if users have multiple ALIAS.SL2 records.",
    "Verifying if ALIAS records exist in USER.SL2.",
};

// The command's own record buffers (the alias commands' shared ones stay as
// they are).
struct Buffers {
  UserRecord U;
  AliasRecord A;
};
Buffers& Work() {
  static Buffers buffers;
  return buffers;
}

// "nnn%" at (64, row) over a blanked field of 5 cells, then a line end.
void WritePercentText(uint8_t row, const Text& digits) {
  console::WriteAt(kPercentColumn, row, 14, 1, "     "sv);
  console::WriteAt(kPercentColumn, row, 14, 1, digits);
  console::WriteColored(15, 1, "%"sv);
  platform::WriteLine();
}

void DrawTrack(uint8_t row) {
  platform::GotoXY(kTrackColumn, row);
  console::SetColors(7, 1);
  console::WriteRun(kTrackCells, kLightShade);
}

void DrawGaugeFrame(uint8_t row, std::string_view label) {
  console::WriteAt(12, row, 15, 1, label);
  console::WriteAt(21, row, 15, 1, "["sv);
  DrawTrack(row);
  console::WriteAt(62, row, 15, 1, "]"sv);
  console::WriteAt(kPercentColumn, row, 14, 1, console::LongToText(0));
  console::WriteColored(15, 1, "%"sv);
  platform::WriteLine();
}

// The counters are 32-bit so that large damaged bases count every problem.
void DrawCounters() {
  const XrefState& state = Xref();
  console::WriteAt(kCounterColumn, kFoundRow, 14, 1, console::LongToText(state.ProblemsFound));
  platform::WriteLine();
  console::WriteAt(kCounterColumn, kFixedRow, 14, 1, console::LongToText(state.ProblemsFixed));
  platform::WriteLine();
}

// Passes 1 and 3 walk USER.SL2, passes 2 and 4 ALIAS.SL2.
bool WalksUsers(int pass) {
  return pass == 1 || pass == 3;
}

// Reads record i of the pass's file into the checks' own buffer.
void ReadPassRecord(int pass, int32_t i) {
  if (WalksUsers(pass)) {
    bbs::ReadUser(i, Work().U);
  } else {
    bbs::ReadAlias(i, Work().A);
  }
}

// The panel: the pass title, both gauges and the counters at every record.
class Panel : public XrefObserver {
 public:
  void PassBegins(int pass, int32_t) override {
    console::WriteAt(12, kTitleRow, 10, 1, std::string_view(std::string(58, ' ')));
    console::WriteAt(12, kTitleRow, 10, 1, std::string_view(kPassTitles[pass - 1]));
    if (pass > 1) DrawTrack(kCurrentGaugeRow);
  }
  void Progress(int pass, int32_t i, int32_t count) override {
    XrefState& state = Xref();
    state.CurrentGauge.position = i;
    UpdateGauge(state.CurrentGauge, kCurrentGaugeRow, count);
    state.OverallGauge.position = pass == 1 ? i : state.OverallGauge.position + 1;
    UpdateGauge(state.OverallGauge, kOverallGaugeRow, state.overallTotal);
    DrawCounters();
  }
  void PassEnds(int) override { WritePercentText(kCurrentGaugeRow, Text("100")); }
};

// Pass 1: a user in use whose alias has no record gets one with both names.
// Only an insertion that took place counts as fixed: AddAlias refuses an alias
// that is some user's real name (or a lock it cannot get), and the problem is
// then still there.
void CheckUserAliasExists() {
  XrefState& state = Xref();
  const UserRecord& user = Work().U;
  if (user.Status() != 0 || user.AliasName().Empty()) return;
  RecordNumber found = 0;
  bbs::FindAlias(user.AliasName(), Work().A, found);
  if (found != 0) return;
  ++state.ProblemsFound;
  AliasRecord fresh;  // every byte zero, status 0 included
  fresh.SetRealName(user.RealName());
  fresh.SetAliasName(user.AliasName());
  RecordNumber added = 0;
  if (bbs::InsertAlias(fresh, added) == bbs::AliasOutcome::Added) ++state.ProblemsFixed;
}

// Pass 2: an alias record equal to a user's real name goes. Its owner's alias
// field is emptied only when it holds that same alias: an owner with another
// alias of its own keeps it (and pass 3 then keeps that alias's record).
void CheckAliasIsRealName() {
  XrefState& state = Xref();
  const AliasRecord& alias = Work().A;
  if (alias.Status() != 0) return;
  UserRecord user;
  RecordNumber userNumber = 0;
  bbs::FindUser(alias.AliasName(), user, userNumber);
  if (userNumber == 0) return;
  ++state.ProblemsFound;
  if (bbs::DeleteAlias(alias.AliasName())) ++state.ProblemsFixed;
  UserRecord owner;
  RecordNumber ownerNumber = 0;
  bbs::FindUser(alias.RealName(), owner, ownerNumber);
  // Read again under the lock before the write, so that what another node wrote
  // into the owner's record since the search is kept.
  if (ownerNumber != 0) bbs::ReleaseUserAlias(ownerNumber, owner, alias.AliasName());
}

// Pass 4: an alias record whose owner does not exist goes.
void CheckAliasOwnerExists() {
  XrefState& state = Xref();
  const AliasRecord& alias = Work().A;
  if (alias.Status() != 0) return;
  UserRecord owner;
  RecordNumber ownerNumber = 0;
  bbs::FindUser(alias.RealName(), owner, ownerNumber);
  if (ownerNumber != 0) return;
  ++state.ProblemsFound;
  if (bbs::DeleteAlias(alias.AliasName())) ++state.ProblemsFixed;
}

// Pass 3 deletes every alias record in use that names a user in use by RealName
// but holds another alias than the user's. Walking all alias records for every
// user would cost userCount x aliasCount reads; instead one gathering read of
// records 1..aliasCount notes, by RealName, the records in use. Within the pass
// no record name changes and no status becomes 0 (nothing is allocated; a
// deletion only rewrites links and frees a record), so a record that is not a
// candidate now could never qualify later. Each candidate of a user is read
// again just before it is judged, in record order, so every deletion is decided
// on what the file holds at that moment, exactly as the full walk decides it.
class MultipleAliasCheck {
 public:
  void Gather() {
    XrefState& state = Xref();
    byRealName_.clear();
    AliasRecord record;
    for (RecordNumber j = 1; j <= state.aliasCount; ++j) {
      bbs::ReadAlias(j, record);
      ++state.pass3Reads;
      if (record.Status() == 0) byRealName_[record.RealName().Str()].push_back(j);
    }
  }

  void Check(const UserRecord& user) {
    if (user.Status() != 0) return;
    auto it = byRealName_.find(user.RealName().Str());
    if (it == byRealName_.end()) return;
    XrefState& state = Xref();
    AliasRecord& alias = Work().A;
    for (RecordNumber j : it->second) {
      bbs::ReadAlias(j, alias);
      ++state.pass3Reads;
      if (alias.Status() == 0 && alias.RealName() == user.RealName() &&
          alias.AliasName() != user.AliasName()) {
        bbs::DeleteAlias(alias.AliasName());
      }
    }
  }

 private:
  std::unordered_map<std::string, std::vector<RecordNumber>> byRealName_;
};

}  // namespace

XrefState& Xref() {
  static XrefState state;
  return state;
}

void UpdateGauge(Gauge& gauge, uint8_t row, int32_t total) {
  // Exact integer arithmetic for floor(position / total x 100): a floating-point
  // quotient such as 29 / 100 x 100 would otherwise show one percent too few.
  int64_t percent = 0;
  if (total > 0) percent = static_cast<int64_t>(gauge.position) * 100 / total;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  gauge.percentage = static_cast<double>(percent);
  // percentage x 0.4 rounded to the nearest integer: (4p + 5) div 10 (no value
  // lies exactly halfway).
  int64_t cell = (4 * percent + 5) / 10;
  if (cell > kTrackCells - 1) cell = kTrackCells - 1;
  gauge.cell = static_cast<int16_t>(cell);
  char block = static_cast<char>(kFullBlock);
  console::WriteAt(static_cast<uint8_t>(kTrackColumn + gauge.cell), row, 14, 1,
                   std::string_view(&block, 1));
  WritePercentText(row, console::LongToText(static_cast<int32_t>(percent)));
}

void BeginRun() {
  XrefState& state = Xref();
  state = XrefState{};
  state.userCount = datafile::RecordCount(bbs::UserFile());
  state.aliasCount = datafile::RecordCount(bbs::AliasFile());
  state.overallTotal = 2 * state.userCount + 2 * state.aliasCount;

  console::BlankCells(1, 3, 1360);
  console::SetColors(11, 0);
  console::WriteCentered(4, 80, "Cross Referencing USER.SL2 & ALIAS.SL2 Files");
  console::DrawBox(10, 70, 7, 18, 11, 1, console::BoxSolid, false);

  console::WriteAt(12, 8, 15, 1, "Processing "sv);
  console::WriteColored(14, 1, "USER.SL2"sv);
  console::WriteColored(15, 1, " File:"sv);
  console::WriteAt(40, 8, 15, 1, "("sv);
  console::WriteColored(10, 1, console::LongToText(state.userCount));
  console::WriteColored(15, 1, " Users)"sv);
  platform::WriteLine();

  console::WriteAt(12, kFoundRow, 15, 1, "Problems Found :"sv);
  console::WriteAt(12, kFixedRow, 15, 1, "Problems Fixed :"sv);
  DrawGaugeFrame(kCurrentGaugeRow, "Current");
  DrawGaugeFrame(kOverallGaugeRow, "Overall");
}

void RunPass(int pass) {
  Panel panel;
  RunPass(pass, panel);
}

void RunPass(int pass, XrefObserver& observer) {
  if (pass < 1 || pass > 4) return;
  XrefState& state = Xref();
  int32_t count = WalksUsers(pass) ? state.userCount : state.aliasCount;
  observer.PassBegins(pass, count);
  MultipleAliasCheck multiple;
  if (pass == 3 && count > 0) multiple.Gather();
  for (int32_t i = 1; i <= count; ++i) {
    // One lock check of each file for the record step and all its searches.
    datafile::ReadProbe userProbe(bbs::UserFile()), aliasProbe(bbs::AliasFile());
    ReadPassRecord(pass, i);
    observer.Progress(pass, i, count);
    switch (pass) {
      case 1:
        CheckUserAliasExists();
        break;
      case 2:
        CheckAliasIsRealName();
        break;
      case 3:
        multiple.Check(Work().U);
        break;
      default:
        CheckAliasOwnerExists();
        break;
    }
  }
  observer.PassEnds(pass);
}

void EndRun() {
  WritePercentText(kOverallGaugeRow, Text("100"));
  DrawCounters();
  platform::GotoXY(1, 20);
  console::SetColors(3, 0);
  console::WriteCentered(20, 80, "Press Any Key To Continue");
  // An extended key arrives as 0 and its second code; both belong to this one
  // press, so the second code is taken here rather than left for the menu.
  uint8_t key = platform::ReadKey();
  if (key == 0) key = platform::ReadKey();
  console::LastKey() = key;
}

void CrossReferenceCommand() {
  BeginRun();
  for (int pass = 1; pass <= 4; ++pass) RunPass(pass);
  EndRun();
}

}  // namespace xref
