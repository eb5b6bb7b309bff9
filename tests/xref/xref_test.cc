// X-Ref on the headless console: the panel and its gauges, every kind of repair
// on one small BBS checked byte by byte and with the tree checker, small and
// empty files, and large files with 32-bit positions.
#include "xref/xref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bbs/user_files.h"
#include "console/screen.h"
#include "datafile/check.h"
#include "platform/console.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "support/lock_refusing_env.h"
#include "xref_bbs.h"

namespace {

using platform::CellAt;
using platform::RowText;
using xreftest::Rec;

uint8_t Attr(uint8_t fore, uint8_t back) {
  return static_cast<uint8_t>(back << 4 | fore);
}

// Columns 22..61 of row as '#' (full block) and '.' (light shade).
std::string Track(int row) {
  std::string out;
  for (int c = 22; c <= 61; ++c) {
    uint8_t ch = CellAt(c, row).ch;
    out.push_back(ch == 219 ? '#' : ch == 176 ? '.' : '?');
  }
  return out;
}

std::string TrackWithBlocksAt(std::vector<int> columns) {
  std::string out(40, '.');
  for (int c : columns) out[c - 22] = '#';
  return out;
}

// The percentage text at (64, row), up to the '%'.
std::string Percent(int row) {
  std::string text = RowText(row).substr(63, 5);
  return text.substr(0, text.find('%') + 1);
}

std::string Counter(int row) {
  std::string text = RowText(row).substr(28, 8);
  return text.substr(0, text.find(' '));
}

class XrefTest : public ::testing::Test {
 protected:
  void TearDown() override { xreftest::CloseBbs(); }
  fixture::TempDir dir_{true};
};

struct GaugeCase {
  int32_t position, total;
  int percentage, cell;
};

class GaugeValues : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeValues, PercentageCellAndText) {
  const GaugeCase& g = GetParam();
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::HeadlessReset();
  xref::Gauge gauge;
  gauge.position = g.position;
  xref::UpdateGauge(gauge, 15, g.total);
  EXPECT_EQ(gauge.percentage, g.percentage);
  EXPECT_EQ(gauge.cell, g.cell);
  EXPECT_EQ(CellAt(22 + g.cell, 15).ch, 219);
  EXPECT_EQ(CellAt(22 + g.cell, 15).attr, Attr(14, 1));
  EXPECT_EQ(Percent(15), std::to_string(g.percentage) + "%");
  EXPECT_EQ(CellAt(64, 15).attr, Attr(14, 1));
  EXPECT_EQ(CellAt(64 + static_cast<int>(std::to_string(g.percentage).size()), 15).attr,
            Attr(15, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Xref, GaugeValues,
    ::testing::Values(GaugeCase{1, 3, 33, 13}, GaugeCase{2, 3, 66, 26}, GaugeCase{3, 3, 100, 39},
                      GaugeCase{1, 6, 16, 6}, GaugeCase{2, 6, 33, 13}, GaugeCase{3, 6, 50, 20},
                      GaugeCase{1, 100, 1, 0}, GaugeCase{2, 100, 2, 1}, GaugeCase{29, 100, 29, 12},
                      GaugeCase{96, 100, 96, 38}, GaugeCase{97, 100, 97, 39},
                      // Beyond 16-bit positions.
                      GaugeCase{40000, 160000, 25, 10}, GaugeCase{159999, 160000, 99, 39},
                      GaugeCase{1000000, 1000000, 100, 39}, GaugeCase{0, 0, 0, 0}));

// A shorter percentage replaces a longer one whole: the field is blanked first.
TEST(XrefGauge, PercentTextIsBlankedBeforeEachRedraw) {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::HeadlessReset();
  xref::Gauge gauge;
  gauge.position = 3;
  xref::UpdateGauge(gauge, 15, 3);
  EXPECT_EQ(RowText(15).substr(63, 5), "100% ");
  gauge.position = 1;
  xref::UpdateGauge(gauge, 15, 3);
  EXPECT_EQ(RowText(15).substr(63, 5), "33%  ");
  EXPECT_EQ(CellAt(61, 15).ch, 219);  // the earlier block stays
  EXPECT_EQ(CellAt(35, 15).ch, 219);
}

TEST_F(XrefTest, PanelLayout) {
  xreftest::WriteBbs(dir_.Path(), {{0, true, "ANNE", ""}, {0, true, "BERT", ""}}, {});
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());

  // Rows 3 to 19 are black blocks first; the title is centred over them.
  EXPECT_EQ(RowText(4).substr(17, 44), "Cross Referencing USER.SL2 & ALIAS.SL2 Files");
  EXPECT_EQ(CellAt(17, 4).ch, 219);
  EXPECT_EQ(CellAt(17, 4).attr, 0);
  EXPECT_EQ(CellAt(1, 19).attr, 0);
  EXPECT_EQ(CellAt(18, 4).attr, Attr(11, 0));
  EXPECT_EQ(CellAt(10, 7).ch, 219);
  EXPECT_EQ(CellAt(40, 7).ch, 223);
  EXPECT_EQ(CellAt(70, 18).ch, 219);
  EXPECT_EQ(CellAt(40, 18).ch, 220);
  EXPECT_EQ(CellAt(10, 7).attr, Attr(11, 1));

  EXPECT_EQ(RowText(8).substr(11, 25), "Processing USER.SL2 File:");
  EXPECT_EQ(CellAt(12, 8).attr, Attr(15, 1));
  EXPECT_EQ(CellAt(23, 8).attr, Attr(14, 1));
  EXPECT_EQ(CellAt(31, 8).attr, Attr(15, 1));
  EXPECT_EQ(RowText(8).substr(39, 9), "(2 Users)");
  EXPECT_EQ(CellAt(41, 8).attr, Attr(10, 1));
  EXPECT_EQ(CellAt(42, 8).attr, Attr(15, 1));

  EXPECT_EQ(RowText(10).substr(11, 16), "Problems Found :");
  EXPECT_EQ(RowText(11).substr(11, 16), "Problems Fixed :");
  EXPECT_EQ(CellAt(29, 10).ch, 32);  // counters are drawn by the first record step
  for (int row : {15, 17}) {
    EXPECT_EQ(RowText(row).substr(11, 7), row == 15 ? "Current" : "Overall");
    EXPECT_EQ(CellAt(21, row).ch, '[');
    EXPECT_EQ(Track(row), TrackWithBlocksAt({}));
    EXPECT_EQ(CellAt(22, row).attr, Attr(7, 1));
    EXPECT_EQ(CellAt(62, row).ch, ']');
    EXPECT_EQ(Percent(row), "0%");
    EXPECT_EQ(CellAt(64, row).attr, Attr(14, 1));
    EXPECT_EQ(CellAt(65, row).attr, Attr(15, 1));
  }
  EXPECT_EQ(platform::WhereX(), 1);
  EXPECT_EQ(platform::WhereY(), 18);

  xref::RunPass(testbbs::Run(), 1);
  EXPECT_EQ(RowText(13).substr(11, 58),
            "Verifying if users aliases exist on ALIAS.SL2 file.       ");
  EXPECT_EQ(CellAt(12, 13).attr, Attr(10, 1));
  EXPECT_EQ(Counter(10), "0");
  EXPECT_EQ(CellAt(29, 10).attr, Attr(14, 1));
}

// Three users and no aliases: the current gauge jumps 33, 66, 100 and leaves
// separate blocks; the overall gauge (total 6) reaches 16, 33 and 50 in pass 1.
TEST_F(XrefTest, GaugesOfThreeUsersAndNoAliases) {
  xreftest::WriteBbs(dir_.Path(),
                     {{0, true, "ANNE", ""}, {0, true, "BERT", ""}, {0, true, "CARL", ""}}, {});
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  EXPECT_EQ(testbbs::Run().State.overallTotal, 6);

  xref::RunPass(testbbs::Run(), 1);
  EXPECT_EQ(Track(15), TrackWithBlocksAt({35, 48, 61}));
  EXPECT_EQ(Percent(15), "100%");
  EXPECT_EQ(Track(17), TrackWithBlocksAt({28, 35, 42}));
  EXPECT_EQ(Percent(17), "50%");
  EXPECT_EQ(testbbs::Run().State.OverallGauge.position, 3);

  xref::RunPass(testbbs::Run(), 2);  // no alias records: the track is redrawn, nothing else moves
  EXPECT_EQ(RowText(13).substr(11, 58),
            "Verifying if users aliases exist as REAL names.           ");
  EXPECT_EQ(Track(15), TrackWithBlocksAt({}));
  EXPECT_EQ(Percent(15), "100%");
  EXPECT_EQ(Percent(17), "50%");

  xref::RunPass(testbbs::Run(), 3);
  EXPECT_EQ(Track(15), TrackWithBlocksAt({35, 48, 61}));
  EXPECT_EQ(Track(17), TrackWithBlocksAt({28, 35, 42, 48, 55, 61}));
  EXPECT_EQ(Percent(17), "100%");
  EXPECT_EQ(testbbs::Run().State.OverallGauge.position, 6);

  xref::RunPass(testbbs::Run(), 4);
  EXPECT_EQ(RowText(13).substr(11, 45), "Verifying if ALIAS records exist in USER.SL2.");
  platform::HeadlessPushKeys("x");
  xref::EndRun(testbbs::Run());
  EXPECT_EQ(console::LastKey(), 'x');
  EXPECT_EQ(platform::RowUtf8(20), std::string(27, ' ') + "Press Any Key To Continue");
  EXPECT_EQ(CellAt(28, 20).attr, Attr(3, 0));
}

// The counters are drawn by each record step before that record's check, so a
// problem found at the last record of a pass shows only from the next record
// step on, and the final totals only on the closing screen.
TEST_F(XrefTest, CountersAreDrawnBeforeEachCheck) {
  xreftest::WriteBbs(dir_.Path(), {{0, true, "SOLO", "SOLA"}}, {{0, true, "NOBODY", "GHOST"}});
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  xref::RunPass(testbbs::Run(), 1);  // SOLA has no record
  EXPECT_EQ(testbbs::Run().State.ProblemsFound, 1);
  EXPECT_EQ(Counter(10), "0");
  EXPECT_EQ(Counter(11), "0");
  xref::RunPass(testbbs::Run(), 2);
  EXPECT_EQ(Counter(10), "1");
  EXPECT_EQ(Counter(11), "1");
  xref::RunPass(testbbs::Run(), 3);
  xref::RunPass(testbbs::Run(), 4);  // GHOST has no owner
  EXPECT_EQ(testbbs::Run().State.ProblemsFound, 2);
  EXPECT_EQ(Counter(10), "1");
  platform::HeadlessPushKeys("\r");
  xref::EndRun(testbbs::Run());
  EXPECT_EQ(Counter(10), "2");
  EXPECT_EQ(Counter(11), "2");
}

// The checks report to any observer: each pass's start, every record before its
// check (with the counters of the records before it), and its end; the panel
// draws nothing while another observer is given.
TEST_F(XrefTest, ChecksReportToAnObserver) {
  xreftest::WriteBbs(dir_.Path(), {{0, true, "SOLO", "SOLA"}, {0, true, "TWO", ""}},
                     {{0, true, "NOBODY", "GHOST"}});
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  std::string panel = platform::ScreenDump();
  struct Recorder : xref::XrefObserver {
    std::vector<std::string> calls;
    void PassBegins(int pass, int32_t count) override {
      calls.push_back("begin " + std::to_string(pass) + "/" + std::to_string(count));
    }
    void Progress(int pass, int32_t i, int32_t count) override {
      calls.push_back(std::to_string(pass) + ":" + std::to_string(i) + "/" + std::to_string(count) +
                      " found " + std::to_string(testbbs::Run().State.ProblemsFound));
    }
    void PassEnds(int pass) override { calls.push_back("end " + std::to_string(pass)); }
  } recorder;
  for (int pass = 1; pass <= 4; ++pass) {
    EXPECT_TRUE(xref::RunPass(testbbs::Run(), pass, recorder).IsOk());
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "begin 1/2", "1:1/2 found 0", "1:2/2 found 1", "end 1", "begin 2/1",
                                "2:1/1 found 1", "end 2", "begin 3/2", "3:1/2 found 1",
                                "3:2/2 found 1", "end 3", "begin 4/1", "4:1/1 found 1", "end 4"}));
  EXPECT_EQ(testbbs::Run().State.ProblemsFound, 2);
  EXPECT_EQ(platform::ScreenDump(), panel);
}

TEST_F(XrefTest, EmptyFiles) {
  xreftest::WriteBbs(dir_.Path(), {}, {});
  fixture::Bytes users = fixture::ReadFileBytes("USER.SL2");
  fixture::Bytes aliases = fixture::ReadFileBytes("ALIAS.SL2");
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::CrossReference(testbbs::Run());

  EXPECT_EQ(RowText(8).substr(39, 9), "(0 Users)");
  EXPECT_EQ(Percent(15), "100%");
  EXPECT_EQ(Percent(17), "100%");
  EXPECT_EQ(Track(15), TrackWithBlocksAt({}));
  EXPECT_EQ(Track(17), TrackWithBlocksAt({}));
  EXPECT_EQ(Counter(10), "0");
  EXPECT_EQ(Counter(11), "0");
  EXPECT_EQ(console::LastKey(), '\r');
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2"), users);
  EXPECT_EQ(fixture::ReadFileBytes("ALIAS.SL2"), aliases);
}

// An extended key on the closing screen is one key press: both of its codes are
// taken, so nothing is left over for the menu.
TEST_F(XrefTest, ClosingKeyTakesBothCodesOfAnExtendedKey) {
  xreftest::WriteBbs(dir_.Path(), {}, {});
  xreftest::OpenBbs();
  platform::HeadlessPushKeys(std::string("\0Q", 2));
  xref::CrossReference(testbbs::Run());
  EXPECT_EQ(console::LastKey(), 'Q');
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
}

// One BBS with an instance of every repair; the expected outcome per record:
//   users   1 ALICE/ALLY        record ALLY kept, second record AL2 goes (pass 3)
//           2 BOB/BOBBY         no record: pass 1 adds BOBBY>BOB (found, fixed)
//           3 CAROL/DAVE        DAVE is a real name: pass 1 finds it, AddAlias refuses
//           5 EVE/EVIE          keeps EVIE although record HANK>EVE goes in pass 2
//           7 GINA/FRANK        record FRANK>GINA goes (pass 2), GINA's alias emptied
//           9 IVAN status 7     alias IVY not added; record IVO>IVAN kept
//          10 ZED freed         alias ZEDDY not added
//   aliases 6 GHOST>NOBODY      owner missing: goes in pass 4
//           7 freed             reused by pass 1 for BOBBY
//           8 freed ALICE>...   a real name, but freed: not judged
TEST_F(XrefTest, EveryRepairOnOneBbs) {
  std::vector<Rec> users = {
      {0, true, "ALICE", "ALLY"},   {0, true, "BOB", "BOBBY"}, {0, true, "CAROL", "DAVE"},
      {0, true, "DAVE", ""},        {0, true, "EVE", "EVIE"},  {0, true, "FRANK", ""},
      {0, true, "GINA", "FRANK"},   {0, true, "HANK", ""},     {7, true, "IVAN", "IVY"},
      {255, false, "ZED", "ZEDDY"},
  };
  std::vector<Rec> aliases = {
      {0, true, "ALICE", "ALLY"},     {0, true, "ALICE", "AL2"},
      {0, true, "EVE", "EVIE"},       {0, true, "GINA", "FRANK"},
      {0, true, "EVE", "HANK"},       {0, true, "NOBODY", "GHOST"},
      {255, false, "NOBODY2", "OLD"}, {255, false, "NOBODY3", "ALICE"},
      {0, true, "IVAN", "IVO"},
  };
  xreftest::WriteBbs(dir_.Path(), users, aliases);
  fixture::Bytes userBefore = fixture::ReadFileBytes("USER.SL2");
  fixture::Bytes aliasBefore = fixture::ReadFileBytes("ALIAS.SL2");
  xreftest::OpenBbs();
  platform::HeadlessPushKeys(" ");
  xref::CrossReference(testbbs::Run());

  EXPECT_EQ(testbbs::Run().State.ProblemsFound, 5);
  EXPECT_EQ(testbbs::Run().State.ProblemsFixed, 4);
  EXPECT_EQ(Counter(10), "5");
  EXPECT_EQ(Counter(11), "4");
  EXPECT_EQ(RowText(8).substr(39, 10), "(10 Users)");
  EXPECT_EQ(Percent(15), "100%");
  EXPECT_EQ(Percent(17), "100%");
  EXPECT_EQ(console::LastKey(), ' ');

  EXPECT_EQ(xreftest::AliasTreeContents(),
            (std::vector<std::string>{"ALLY>ALICE", "BOBBY>BOB", "EVIE>EVE", "IVO>IVAN"}));
  datafile::FileCheck users2 =
      datafile::CheckTreeFile(testbbs::Installed().Files.UserFile, bbs::CompareUserNames);
  EXPECT_TRUE(users2.Clean());
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
  EXPECT_EQ(report.freeRecords, 5);
  xreftest::CloseBbs();

  // USER.SL2: only GINA's alias length changed.
  fixture::Bytes userExpected = userBefore;
  userExpected.at(268 + 6 * 240 + 43) = 0;
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2"), userExpected);

  // ALIAS.SL2: the carried header bytes, the status of every record and every
  // byte after the links are as expected; links and the free chain are the
  // tree checker's.
  fixture::Bytes after = fixture::ReadFileBytes("ALIAS.SL2");
  ASSERT_EQ(after.size(), aliasBefore.size());
  EXPECT_EQ(fixture::GetU32(after, 8), 6u);   // the last record freed heads the list
  EXPECT_EQ(fixture::GetU32(after, 20), 4u);  // node count
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 8, aliasBefore.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 16, after.begin() + 20, aliasBefore.begin() + 16));
  EXPECT_TRUE(std::equal(after.begin() + 24, after.begin() + 268, aliasBefore.begin() + 24));
  const uint8_t expectedStatus[9] = {0, 255, 0, 255, 255, 255, 0, 255, 0};
  for (int r = 1; r <= 9; ++r) {
    size_t at = 268 + static_cast<size_t>(r - 1) * 100;
    fixture::Bytes want(aliasBefore.begin() + at, aliasBefore.begin() + at + 100);
    if (r == 7) {  // a new record: all zero but its two names
      want.assign(100, 0);
      fixture::PutText(want, 17, "BOB", 26);
      fixture::PutText(want, 43, "BOBBY", 26);
    }
    EXPECT_EQ(after[at], expectedStatus[r - 1]) << "record " << r;
    EXPECT_TRUE(std::equal(after.begin() + at + 9, after.begin() + at + 100, want.begin() + 9))
        << "record " << r;
  }
}

// Small bases: the one-record files, a user whose only alias record holds another
// alias, and an empty alias that owns records.
struct SmallCase {
  const char* name;
  std::vector<Rec> users, aliases;
  int found, fixed;
  std::vector<std::string> tree;
  bool sound = true;  // the alias file passes the tree checker afterwards
};

class SmallBases : public XrefTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallBases, CountersAndAliasTree) {
  const SmallCase& c = GetParam();
  xreftest::WriteBbs(dir_.Path(), c.users, c.aliases);
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::CrossReference(testbbs::Run());
  EXPECT_EQ(testbbs::Run().State.ProblemsFound, c.found);
  EXPECT_EQ(testbbs::Run().State.ProblemsFixed, c.fixed);
  EXPECT_EQ(Counter(10), std::to_string(c.found));
  EXPECT_EQ(Counter(11), std::to_string(c.fixed));
  EXPECT_EQ(xreftest::AliasTreeContents(c.sound), c.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Xref, SmallBases,
    ::testing::Values(
        // One record each: both last records are visited; SOLA is appended past
        // the counted records, GHOST goes in pass 4.
        SmallCase{"OneRecordEach",
                  {{0, true, "SOLO", "SOLA"}},
                  {{0, true, "NOBODY", "GHOST"}},
                  2,
                  2,
                  {"SOLA>SOLO"}},
        // A consistent pair changes nothing.
        SmallCase{"Consistent",
                  {{0, true, "SOLO", "SOLA"}},
                  {{0, true, "SOLO", "SOLA"}},
                  0,
                  0,
                  {"SOLA>SOLO"}},
        // The user's alias has no record, and the record that names the user holds
        // another alias: pass 1 adds the alias, pass 3 removes the stray one.
        SmallCase{"StrayRecordOfUser",
                  {{0, true, "SOLO", "NEW"}},
                  {{0, true, "SOLO", "OLD"}},
                  1,
                  1,
                  {"NEW>SOLO"}},
        // A user without alias loses every record that names the user.
        SmallCase{"EmptyAliasOwnsRecords",
                  {{0, true, "SOLO", ""}},
                  {{0, true, "SOLO", "ONE"}, {0, true, "SOLO", "TWO"}},
                  0,
                  0,
                  {}},
        // An orphan record (in use, not in the tree) whose alias is a real name:
        // found, but DeleteAlias has nothing to remove, so it is not fixed.
        // A lost record (in use, not in the tree) names ALICE, who has no alias,
        // and holds BOB's alias: the tree's record under that alias is BOB's, so
        // nothing is deleted and BOB keeps his alias record.
        SmallCase{"LostRecordHoldsAnotherUsersAlias",
                  {{0, true, "ALICE", ""}, {0, true, "BOB", "WONDER"}},
                  {{0, true, "BOB", "WONDER"}, {0, false, "ALICE", "WONDER"}},
                  0,
                  0,
                  {"WONDER>BOB"},
                  false},
        SmallCase{"OrphanRecordIsRealName",
                  {{0, true, "SOLO", ""}, {0, true, "TWIN", ""}},
                  {{0, false, "SOLO", "TWIN"}},
                  1,
                  0,
                  {},
                  false}),
    [](const ::testing::TestParamInfo<SmallCase>& info) { return info.param.name; });

using fixture::LockRefusingEnv;

// Repairs refused for want of the lock are found but not counted as fixed, and
// the files stay exactly as they were.
TEST_F(XrefTest, RefusedRepairsAreNotCountedAsFixed) {
  fixture::ConfigSpec config;
  config.nodeCount = 2;  // multinode: the engine locks
  config.waitMethod = 2;
  xreftest::WriteBbs(dir_.Path(), {{0, true, "BOB", "BOBBY"}, {0, true, "SOLO", ""}},
                     {{0, true, "NOBODY", "GHOST"}}, config);
  fixture::Bytes users = fixture::ReadFileBytes("USER.SL2");
  fixture::Bytes aliases = fixture::ReadFileBytes("ALIAS.SL2");
  xreftest::OpenBbs();
  ASSERT_TRUE(testbbs::Engine().MultinodeLocking);
  LockRefusingEnv env;
  testbbs::SetHost(&env);
  platform::HeadlessPushKeys("\r");
  xref::CrossReference(testbbs::Run());
  testbbs::SetHost(nullptr);

  EXPECT_EQ(testbbs::Run().State.ProblemsFound, 2);  // BOBBY has no record; GHOST has no owner
  EXPECT_EQ(testbbs::Run().State.ProblemsFixed, 0);
  EXPECT_EQ(Counter(10), "2");
  EXPECT_EQ(Counter(11), "0");
  EXPECT_NE(platform::ScreenDump().find("LOCK Error 33"), std::string::npos)
      << platform::ScreenDump();
  xreftest::CloseBbs();
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2"), users);
  EXPECT_EQ(fixture::ReadFileBytes("ALIAS.SL2"), aliases);
}

// 40,000 users: the overall total (80,000) is past 16-bit positions, and the
// gauges still show the true share of the run.
TEST_F(XrefTest, FortyThousandUsers) {
  std::vector<Rec> users;
  std::vector<int> order(40000);
  for (int i = 0; i < 40000; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) users.push_back({0, true, "USER " + std::to_string(i), ""});
  xreftest::WriteBbs(dir_.Path(), users, {});
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  EXPECT_EQ(RowText(8).substr(39, 13), "(40000 Users)");
  EXPECT_EQ(testbbs::Run().State.overallTotal, 80000);
  xref::RunPass(testbbs::Run(), 1);
  EXPECT_EQ(testbbs::Run().State.OverallGauge.position, 40000);
  EXPECT_EQ(Percent(17), "50%");
  EXPECT_EQ(Track(17)[20], '#');
  EXPECT_EQ(Track(17)[21], '.');
}

// Every problem of a run goes to XREF.LOG in the BBS folder, after what the log
// already held: date and time, then the same line tarnwickctl prints, between
// the run's start and end lines.
TEST_F(XrefTest, EachProblemIsAppendedToXrefLog) {
  xreftest::WriteBbs(dir_.Path(), {{0, true, "CAROL", "DAVE"}, {0, true, "DAVE", ""}},
                     {{0, true, "NOBODY", "GHOST"}});
  fixture::WriteFileBytes("XREF.LOG", fixture::Bytes{'o', 'l', 'd', '\r', '\n'});
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::CrossReference(testbbs::Run());
  EXPECT_EQ(RowText(21), std::string(80, ' '));
  fixture::Bytes bytes = fixture::ReadFileBytes("XREF.LOG");
  std::string log(bytes.begin(), bytes.end());
  ASSERT_EQ(log.substr(0, 5), "old\r\n");
  std::vector<std::string> bodies;
  for (size_t at = 5; at < log.size();) {
    size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << log;
    bodies.push_back(log.substr(at + 20, end - at - 20));
    at = end + 2;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "X-Ref run begins",
                        "pass 1 user \"CAROL\" #1 alias \"DAVE\" #0 refused (add the missing alias "
                        "record: the alias is the real name of user #2; give the user another "
                        "alias)",
                        "pass 4 user \"NOBODY\" #0 alias \"GHOST\" #1 repaired (delete the alias "
                        "record: no user has its real name)",
                        "X-Ref run ends: 2 lines"}));
}

// A log that cannot be written does not stop the run; row 21 of the closing
// screen says so.
TEST_F(XrefTest, AnUnwritableLogIsShownOnRow21) {
  xreftest::WriteBbs(dir_.Path(), {{0, true, "SOLO", ""}}, {{0, true, "NOBODY", "GHOST"}});
  std::filesystem::create_directory("XREF.LOG");
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::CrossReference(testbbs::Run());
  EXPECT_EQ(testbbs::Run().State.ProblemsFixed, 1);
  EXPECT_EQ(xreftest::AliasTreeContents(), std::vector<std::string>{});
  const std::string text = "XREF.LOG could not be written (DOS error 5).";
  EXPECT_EQ(RowText(21), std::string(17, ' ') + text + std::string(80 - 17 - text.size(), ' '));
  EXPECT_EQ(CellAt(18, 21).attr, Attr(12, 0));
  EXPECT_NE(RowText(20).find("Press Any Key To Continue"), std::string::npos);
}

}  // namespace
