// X-Ref on damaged trees: the command refuses to start, shows each fault on its
// panel and writes nothing; and the passes themselves, should damage arise while
// they run, stop with the engine's message and exit code 2 instead of looping or
// reading garbage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/screen.h"
#include "platform/console.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

using xreftest::Rec;

void WriteConfig(const fixture::TempDir& dir) {
  fixture::WriteFileBytes(dir.File("CONFIG.SL2"), fixture::ConfigBytes(fixture::ConfigSpec{}));
  fixture::WriteFileBytes(dir.File("NODES.SL2"), fixture::Bytes());
}

// The passes without the command's check, as when another node damages a file
// after the run has started.
void RunXref() {
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::BeginRun(testbbs::Run());
  for (int pass = 1; pass <= 4; ++pass) xref::RunPass(testbbs::Run(), pass);
  xref::EndRun(testbbs::Run());
  xreftest::CloseBbs();
}

// Pass 1 looks up the alias "AB": MM, then AA, whose right link leads back to MM.
TEST(XrefDamageDeathTest, AliasTreeInACircle) {
  fixture::TempDir dir(true);
  WriteConfig(dir);
  xreftest::MakeTree({{0, true, "SOLO", "AB"}}, true).Write(dir.File("USER.SL2"));
  fixture::TreeFile aliases =
      xreftest::MakeTree({{0, true, "SOLO", "MM"}, {0, true, "SOLO", "AA"}}, false);
  fixture::PutU32(aliases.Record(2), 5, 1);
  aliases.Write(dir.File("ALIAS.SL2"));
  EXPECT_EXIT(RunXref(), ::testing::ExitedWithCode(2), "Damaged data file ALIAS.SL2");
}

// Pass 2 looks up the user "ALPHA": SOLO's left link names record 99 of a file
// of one record.
TEST(XrefDamageDeathTest, UserTreeLinkBeyondTheFile) {
  fixture::TempDir dir(true);
  WriteConfig(dir);
  fixture::TreeFile users = xreftest::MakeTree({{0, true, "SOLO", ""}}, true);
  fixture::PutU32(users.Record(1), 1, 99);
  users.Write(dir.File("USER.SL2"));
  xreftest::MakeTree({{0, true, "SOLO", "ALPHA"}}, false).Write(dir.File("ALIAS.SL2"));
  EXPECT_EXIT(RunXref(), ::testing::ExitedWithCode(2), "Damaged data file USER.SL2");
}

// The command checks both files first: on each kind of damage it shows the file
// and its fault on the panel, waits for a key and leaves both files as they were.
struct RefusalCase {
  const char* name;
  std::function<void(fixture::TreeFile& users, fixture::TreeFile& aliases)> damage;
  std::vector<std::string> files;  // the files named from row 11 on, in order
};

class XrefRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(XrefRefusal, ShowsTheFaultAndWritesNothing) {
  const RefusalCase& c = GetParam();
  fixture::TempDir dir(true);
  WriteConfig(dir);
  fixture::TreeFile users = xreftest::MakeTree({{0, true, "SOLO", "AB"}}, true);
  fixture::TreeFile aliases =
      xreftest::MakeTree({{0, true, "SOLO", "MM"}, {0, true, "NOBODY", "AA"}}, false);
  c.damage(users, aliases);
  users.Write(dir.File("USER.SL2"));
  aliases.Write(dir.File("ALIAS.SL2"));
  fixture::Bytes userBytes = fixture::ReadFileBytes("USER.SL2");
  fixture::Bytes aliasBytes = fixture::ReadFileBytes("ALIAS.SL2");
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("q");
  xref::CrossReference(testbbs::Run());
  EXPECT_EQ(console::LastKey(), 'q');
  EXPECT_EQ(platform::RowText(4).substr(17, 44), "Cross Referencing USER.SL2 & ALIAS.SL2 Files");
  EXPECT_EQ(platform::RowText(9).substr(11, 42), "SORRY! X-Ref cannot run on a damaged file:");
  // Each file's line starts a row (a long one goes on, indented, on the next);
  // the rows between the files and after them hold nothing else.
  std::vector<std::string> named;
  for (int row = 11; row <= 15; ++row) {
    std::string text = platform::RowText(row).substr(11, 57);
    if (text.rfind("  ", 0) == 0) continue;
    size_t colon = text.find(": ");
    if (colon != std::string::npos) named.push_back(text.substr(0, colon));
  }
  EXPECT_EQ(named, c.files) << platform::ScreenDump();
  EXPECT_EQ(platform::RowText(11).substr(11, c.files[0].size() + 2), c.files[0] + ": ");
  EXPECT_NE(platform::RowText(16).find("Nothing was written."), std::string::npos);
  EXPECT_NE(platform::RowText(20).find("Press Any Key To Continue"), std::string::npos);
  EXPECT_EQ(platform::RowText(8).find("Processing"), std::string::npos);
  xreftest::CloseBbs();
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2"), userBytes);
  EXPECT_EQ(fixture::ReadFileBytes("ALIAS.SL2"), aliasBytes);
  EXPECT_FALSE(fixture::FileExists("XREF.LOG"));
}

INSTANTIATE_TEST_SUITE_P(
    Xref, XrefRefusal,
    ::testing::Values(RefusalCase{"AliasTreeInACircle",
                                  [](fixture::TreeFile&, fixture::TreeFile& a) {
                                    fixture::PutU32(a.Record(2), 5, 1);
                                  },
                                  {"ALIAS.SL2"}},
                      RefusalCase{"UserLinkBeyondTheFile",
                                  [](fixture::TreeFile& u, fixture::TreeFile&) {
                                    fixture::PutU32(u.Record(1), 1, 99);
                                  },
                                  {"USER.SL2"}},
                      RefusalCase{"BothFilesDamaged",
                                  [](fixture::TreeFile& u, fixture::TreeFile& a) {
                                    fixture::PutU32(u.Record(1), 1, 99);
                                    a.Record(1)[0] = 255;  // the root is marked free
                                  },
                                  {"USER.SL2", "ALIAS.SL2"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
