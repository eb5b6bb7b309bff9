// The Search command: the match and detail screens, the user information report
// byte for byte to a file and to the printer, and the refusals of a report that
// cannot be written or would overwrite a file Tarnwick holds open.
#include "commands/search.h"

#include <cstdlib>
#include <filesystem>

#include "commands/commands.h"
#include "commands_env.h"
#include "support/bbs/test_installation.h"

namespace commandstest {
namespace {

fixture::BbsSpec SearchBbs() {
  fixture::BbsSpec layout;
  fixture::UserSpec john = User("JOHN DOE", "JOHNNY");  // his field differs from the alias
  fixture::UserSpec neg = User("NEG", "N");
  neg.totalCalls = -3;
  neg.access1 = -1;
  neg.access2 = 255;
  neg.uploadedKb = 0;
  neg.downloadedKb = -70000;
  neg.first[0] = 0, neg.first[1] = 0, neg.first[2] = 0;
  layout.users = {john, neg};
  layout.aliases = {{"JOHN DOE", "JD"}, {"NEG", "N"}, {"NOBODY", "GHOST"}};
  return layout;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

std::string Head() {
  return Crlf({std::string(23, ' ') + "\xC4\xC4\xCD\xCD User Information Report \xCD\xCD\xC4\xC4",
               std::string(34, ' ') + " Created by ", std::string(33, ' ') + "Tarnwick v1.10", ""});
}

const std::string kJohnReport = Head() + Crlf({
                                             "Real Name     : JOHN DOE",
                                             "Alias Name    : JOHNNY",
                                             "Location      : SPRINGFIELD, IL",
                                             "Phone Number  : 217-555-0100",
                                             "First Time    :  6-05-95",
                                             "Last Time     : 12-25-03",
                                             "Total Calls   : 42",
                                             "System Type   : IBM PC",
                                             "Access Levels : 10/20",
                                             "Uploaded Kb   : 120K",
                                             "Downloaded Kb : 340K",
                                             "",
                                         });

const std::string kNegReport = Head() + Crlf({
                                            "Real Name     : NEG",
                                            "Alias Name    : N",
                                            "Location      : SPRINGFIELD, IL",
                                            "Phone Number  : 217-555-0100",
                                            "First Time    :  0-00-00",
                                            "Last Time     : 12-25-03",
                                            "Total Calls   : -3",
                                            "System Type   : IBM PC",
                                            "Access Levels : -1/255",
                                            "Uploaded Kb   : 0K",
                                            "Downloaded Kb : -70000K",
                                            "",
                                        });

class SearchTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    platform::ClosePrinter();
    setenv("TARNWICK_LPT1", File("lpt1.out").c_str(), 1);
  }
  void TearDown() override {
    platform::ClosePrinter();
    unsetenv("TARNWICK_LPT1");
    CommandsTest::TearDown();
  }
  std::string Contents(const std::string& name) const {
    fixture::Bytes b = FileBytes(name);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(SearchTest, DetailScreenAndReportFile) {
  OpenBbs(SearchBbs());
  fixture::Bytes users = FileBytes("USER.SL2"), aliases = FileBytes("ALIAS.SL2");
  platform::HeadlessPushKeys("jd\ryfreport.txt\r ");
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);

  EXPECT_EQ(Cells(32, 3, 17), " Search By Alias ");
  EXPECT_TRUE(AttrRun(32, 3, 17, Attr(15, 4)));
  EXPECT_EQ(Cells(33, 1, 14), "Tarnwick v1.10");
  EXPECT_TRUE(AttrRun(33, 1, 14, Attr(14, 1)));
  const char* rows[] = {
      "Real Name     : JOHN DOE",     "Alias Name    : JOHNNY",   "Location      : SPRINGFIELD, IL",
      "Phone No.     : 217-555-0100", "First Time    :  6-05-95", "Last Time     : 12-25-03",
      "Total Calls   : 42",           "System Type   : IBM PC",   "Access Levels : 10/20",
      "Uploaded Kb   : 120K",         "Downloaded Kb : 340K"};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(Row(5 + i), rows[i]);
    EXPECT_TRUE(AttrRun(1, 5 + i, 15, Attr(3, 0))) << rows[i];
    EXPECT_TRUE(AttrRun(17, 5 + i, 2, Attr(15, 0))) << rows[i];
  }
  EXPECT_EQ(Row(17), "Enter FileName : REPORT.TXT");
  EXPECT_EQ(Row(19), "Press Any Key To Continue");
  EXPECT_TRUE(AttrRun(1, 19, 25, Attr(3, 0)));

  EXPECT_EQ(Contents("REPORT.TXT"), kJohnReport);
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(FileBytes("ALIAS.SL2"), aliases);
}

TEST_F(SearchTest, MatchScreenAndExportPrompt) {
  OpenBbs(SearchBbs());
  platform::HeadlessPushKeys("jd\r\rN ");
  commands::SearchCommand(testbbs::Installed());
  // The match rows are blanked by the detail screen: check the prompt row.
  EXPECT_EQ(Row(17), "Export to [F]ile, [P]rinter or [N]one :");
  EXPECT_TRUE(AttrRun(1, 17, 11, Attr(7, 0)));
  EXPECT_TRUE(AttrRun(12, 17, 1, Attr(14, 0)));
  EXPECT_TRUE(AttrRun(20, 17, 1, Attr(14, 0)));
  EXPECT_TRUE(AttrRun(33, 17, 1, Attr(14, 0)));
  EXPECT_EQ(Row(19), "Press Any Key To Continue");
  EXPECT_FALSE(fixture::FileExists(File("lpt1.out")));
}

struct StopCase {
  const char* name;
  std::string keys;
  int row;
  std::string text;
};

class SearchStops : public SearchTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SearchStops, ReturnAtOnce) {
  const StopCase& c = GetParam();
  OpenBbs(SearchBbs());
  platform::HeadlessPushKeys(c.keys);
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  if (c.row != 0) {
    EXPECT_EQ(Row(c.row), c.text);
  }
  EXPECT_EQ(Row(19), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchStops,
    ::testing::Values(StopCase{"Empty", "\r", 0, ""}, StopCase{"Esc", "jd\x1b", 0, ""},
                      StopCase{"NoMatch", "xx\r", 7, "SORRY!, I didn't found a match!"},
                      StopCase{"LeadingSpace", " jd\r", 7, "SORRY!, I didn't found a match!"},
                      StopCase{"NoMoreInfo", "jd\rn", 11, "View More Info (Yes/no) : No"},
                      StopCase{"NoUser", "ghost\r\r", 13,
                               "SORRY!, there's no more info on this user."},
                      StopCase{"FileNameLeftEmpty", "jd\ryf\r", 17, "Enter FileName :"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, FoundScreenBeforeTheDetails) {
  OpenBbs(SearchBbs());
  platform::HeadlessPushKeys("ghost\ry");
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(Row(7), "CONGRATULATIONS!, I found a match!");
  EXPECT_TRUE(AttrRun(1, 7, 16, Attr(12, 0)));
  EXPECT_EQ(Row(9), "Match : GHOST <-> NOBODY");
  EXPECT_TRUE(AttrRun(1, 9, 8, Attr(3, 0)));
  EXPECT_TRUE(AttrRun(14, 9, 5, Attr(10, 0)));
  EXPECT_EQ(Row(11), "View More Info (Yes/no) : Yes");
  EXPECT_TRUE(AttrRun(17, 11, 3, Attr(15, 0)));
  EXPECT_TRUE(AttrRun(27, 11, 3, Attr(3, 0)));
}

TEST_F(SearchTest, PrinterGetsTheSameReport) {
  OpenBbs(SearchBbs());
  // An arrow key at the export prompt is one whole key: its second code (80, a
  // "P") must not print.
  platform::HeadlessPushKeys(std::string("n\r\r\0P", 5) + "p ");
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  platform::ClosePrinter();
  EXPECT_EQ(Contents("lpt1.out"), kNegReport);
  EXPECT_EQ(Row(19), "Press Any Key To Continue");
}

TEST_F(SearchTest, ExportingTwiceLeavesOneReport) {
  OpenBbs(SearchBbs());
  for (const char* keys : {"n\r\rfsame.txt\r ", "jd\r\rfsame.txt\r "}) {
    platform::HeadlessReset();
    platform::HeadlessPushKeys(keys);
    commands::SearchCommand(testbbs::Installed());
  }
  EXPECT_EQ(Contents("SAME.TXT"), kJohnReport);
}

struct TroubleCase {
  const char* name;
  std::string keys;
  std::string message;  // row 17
};

class SearchTrouble : public SearchTest, public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(SearchTrouble, ShowsTheReasonAndWaits) {
  const TroubleCase& c = GetParam();
  OpenBbs(SearchBbs());
  std::filesystem::create_directory(File("FOLDER"));
  setenv("TARNWICK_LPT1", File("NOSUCH/lpt1.out").c_str(), 1);
  fixture::Bytes users = FileBytes("USER.SL2"), aliases = FileBytes("ALIAS.SL2");
  platform::HeadlessPushKeys(c.keys);
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  EXPECT_EQ(Row(17), c.message);
  EXPECT_TRUE(AttrRun(1, 17, static_cast<int>(c.message.size()), Attr(12, 0)));
  EXPECT_EQ(Row(19), "Press Any Key To Continue");
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(FileBytes("ALIAS.SL2"), aliases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchTrouble,
    ::testing::Values(
        TroubleCase{"MissingFolder", "jd\r\rfnosuch\\r.txt\r ",
                    "Cannot write NOSUCH\\R.TXT (DOS error 3)."},
        TroubleCase{"NameIsAFolder", "jd\r\rffolder\r ", "Cannot write FOLDER (DOS error 5)."},
        TroubleCase{"Printer", "jd\r\rp ", "The printer is not ready (DOS error 3)."},
        TroubleCase{"UserFile", "jd\r\rfuser.sl2\r ", "Not written: USER.SL2 is a file in use."},
        TroubleCase{"AliasFile", "jd\r\rf.\\alias.sl2\r ",
                    "Not written: .\\ALIAS.SL2 is a file in use."},
        TroubleCase{"ConfigFile", "jd\r\rfconfig.sl2\r ",
                    "Not written: CONFIG.SL2 is a file in use."}),
    [](const auto& info) { return std::string(info.param.name); });

// The user file spelled in another case than the host name: refused by identity.
TEST_F(SearchTest, HeldFileUnderAnotherSpelling) {
  fixture::BbsSpec layout = SearchBbs();
  fixture::WriteBbs(dir_->Path(), layout);
  std::filesystem::rename(File("USER.SL2"), File("user.sl2"));
  Reopen();
  fixture::Bytes users = FileBytes("user.sl2");
  platform::HeadlessPushKeys("jd\r\rfUser.Sl2\r ");
  commands::SearchCommand(testbbs::Installed());
  EXPECT_EQ(Row(17), "Not written: USER.SL2 is a file in use.");
  EXPECT_EQ(FileBytes("user.sl2"), users);
  EXPECT_FALSE(fixture::FileExists(File("USER.SL2")));
}

TEST_F(SearchTest, ReportOfARecord) {
  OpenBbs(SearchBbs());
  bbs::UserRecord user;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindUser(testbbs::Installed(), platform::Text("NEG"), user, n));
  ASSERT_NE(n, 0);
  EXPECT_EQ(commands::UserInformationReport(user, testbbs::Installed().Config.Config.DateFormat()),
            kNegReport);
}

}  // namespace
}  // namespace commandstest
