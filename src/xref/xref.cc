// X-Ref on the screen: the panel with its counters and gauges that watches the
// engine's passes, the refusal of damaged files, and the closing screen with the
// key wait; every problem also goes to XREF.LOG.
#include "xref/xref.h"

#include <string>
#include <string_view>
#include <vector>

#include "bbs/installation.h"
#include "console/box.h"
#include "console/screen.h"
#include "platform/console.h"
#include "xref/log.h"

namespace xref {

namespace {

using namespace std::string_view_literals;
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
void DrawCounters(const XrefState& state) {
  console::WriteAt(kCounterColumn, kFoundRow, 14, 1, console::LongToText(state.ProblemsFound));
  platform::WriteLine();
  console::WriteAt(kCounterColumn, kFixedRow, 14, 1, console::LongToText(state.ProblemsFixed));
  platform::WriteLine();
}

// The title over a blanked command area and the panel's frame.
void DrawPanelFrame() {
  console::BlankCells(1, 3, 1360);
  console::SetColors(11, 0);
  console::WriteCentered(4, 80, "Cross Referencing USER.SL2 & ALIAS.SL2 Files");
  console::DrawBox(10, 70, 7, 18, 11, 1, console::BoxSolid, false);
}

// An extended key arrives as 0 and its second code; both belong to this one
// press, so the second code is taken here rather than left for the menu.
void AwaitKey() {
  platform::GotoXY(1, 20);
  console::SetColors(3, 0);
  console::WriteCentered(20, 80, "Press Any Key To Continue");
  uint8_t key = platform::ReadKey();
  if (key == 0) key = platform::ReadKey();
  console::LastKey() = key;
}

// The panel's inner width from column 12: texts are cut to fit.
constexpr size_t kPanelText = 57;

// A fault's line on at most two rows of the panel, broken at a blank; the second
// row indented and cut to fit.
std::vector<std::string> PanelRows(const std::string& line) {
  if (line.size() <= kPanelText) return {line};
  size_t cut = line.rfind(' ', kPanelText);
  if (cut == std::string::npos || cut == 0) cut = kPanelText;
  size_t next = line.find_first_not_of(' ', cut);
  if (next == std::string::npos) return {line.substr(0, cut)};
  return {line.substr(0, cut), ("  " + line.substr(next)).substr(0, kPanelText)};
}

// A damaged file: the panel names each fault (one file a line, rows 11 to 14),
// and nothing is written.
void ShowRefusal(const std::vector<std::string>& damage) {
  DrawPanelFrame();
  console::WriteAt(12, 9, 12, 1, "SORRY! X-Ref cannot run on a damaged file:"sv);
  uint8_t row = 11;
  for (const std::string& line : damage) {
    for (const std::string& text : PanelRows(line)) {
      if (row > 14) break;
      console::WriteAt(12, row, 15, 1, std::string_view(text));
      row = static_cast<uint8_t>(row + 1);
    }
  }
  console::WriteAt(12, 16, 15, 1, "Nothing was written. Restore the file from a backup."sv);
  platform::WriteLine();
  AwaitKey();
}

// The panel: the pass title, both gauges and the counters at every record.
class Panel : public XrefObserver {
 public:
  explicit Panel(XrefRun& run) : run_(run) {}
  void PassBegins(int pass, int32_t) override {
    console::WriteAt(12, kTitleRow, 10, 1, std::string_view(std::string(58, ' ')));
    console::WriteAt(12, kTitleRow, 10, 1, std::string_view(kPassTitles[pass - 1]));
    if (pass > 1) DrawTrack(kCurrentGaugeRow);
  }
  void Progress(int pass, int32_t i, int32_t count) override {
    XrefState& state = run_.State;
    state.CurrentGauge.position = i;
    UpdateGauge(state.CurrentGauge, kCurrentGaugeRow, count);
    state.OverallGauge.position = pass == 1 ? i : state.OverallGauge.position + 1;
    UpdateGauge(state.OverallGauge, kOverallGaugeRow, state.overallTotal);
    DrawCounters(state);
  }
  void PassEnds(int) override { WritePercentText(kCurrentGaugeRow, Text("100")); }

 private:
  XrefRun& run_;
};

}  // namespace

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

void BeginRun(XrefRun& run) {
  // A fault ends the program in the screen's reporter; where one returns, every
  // pass stops at once.
  static_cast<void>(BeginCounts(run));
  const XrefState& state = run.State;
  DrawPanelFrame();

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

void RunPass(XrefRun& run, int pass) {
  Panel panel(run);
  // As in BeginRun.
  static_cast<void>(RunPass(run, pass, panel));
}

void EndRun(XrefRun& run, uint16_t logError) {
  WritePercentText(kOverallGaugeRow, Text("100"));
  DrawCounters(run.State);
  if (logError != 0) {
    console::SetColors(12, 0);
    console::WriteCentered(
        21, 80,
        Text("XREF.LOG could not be written (DOS error " + std::to_string(logError) + ")."));
  }
  AwaitKey();
}

void CrossReferenceCommand(bbs::Installation& installation) {
  XrefRun run(installation);
  CrossReference(run);
}

void CrossReference(XrefRun& run) {
  bbs::Installation& installation = run.Bbs;
  // Nothing is repaired on a damaged file: its tree could lead a repair astray.
  // When the locks are refused the check cannot be made; the run goes on as a
  // node would, every repair then asks for the same locks again.
  RunCheck check = CheckFilesForRun(run);
  if (!check.damage.empty()) {
    ShowRefusal(check.damage);
    return;
  }
  XrefLog log(installation.Host());
  log.Open(installation.Config.BbsDir);
  BeginRun(run);
  Panel panel(run);
  LoggingObserver observer(panel, log);
  // As in BeginRun.
  for (int pass = 1; pass <= 4; ++pass) static_cast<void>(RunPass(run, pass, observer));
  log.Close();
  EndRun(run, log.Error());
}

}  // namespace xref
