// The List command: ALIAS.LST lines, the pages and their prompts, the scratch
// file replaced and removed, a deep chain walked without recursion, the end of
// the program on a damaged tree and the messages for a listing file that cannot
// be used.
#include "commands/list.h"

#include <cstdio>
#include <filesystem>

#include "commands/commands.h"
#include "commands_env.h"
#include "platform/dos.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"

namespace commandstest {
namespace {

std::string Name(const char* prefix, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, i);
  return buffer;
}

// count aliases A00001.. owned by U00001.., laid out in reverse so the tree is
// not in record order.
fixture::BbsSpec ListBbs(int count) {
  fixture::BbsSpec layout;
  for (int i = count; i >= 1; --i) layout.aliases.push_back({Name("U", i), Name("A", i)});
  return layout;
}

// The line of one alias as the list writes it, CR LF included.
std::string Line(const std::string& alias, const std::string& owner) {
  std::string line = alias + std::string(25 - alias.size(), ' ') + "     " + owner;
  return line + std::string(55 - line.size(), ' ') + "\r\n";
}

class ListTest : public CommandsTest {
 protected:
  // The walk from the root into OUT.LST, whose bytes it returns.
  fixture::Bytes ListToFile() {
    commands::AliasListOutput out(testbbs::Host());
    EXPECT_EQ(platform::DosCreate(testbbs::Host(), platform::Text("OUT.LST"), &out.handle), 0);
    std::string fault;
    EXPECT_TRUE(commands::WriteAliasSubtree(
        testbbs::Installed(), out, fixture::RootOf(testbbs::Installed().Files.AliasFile), fault))
        << fault;
    EXPECT_TRUE(commands::FlushAliasList(out));
    platform::DosClose(testbbs::Host(), out.handle);
    return FileBytes("OUT.LST");
  }
};

struct PageCase {
  const char* name;
  int count;
  std::string keys;
  int lastEntryRow;  // row of the last entry left on screen, 0 for none
  std::string lastEntry;
  int closingRow;  // 0: ended at the page prompt
};

class ListPages : public ListTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ListPages, ShowsPagesAndPrompts) {
  const PageCase& c = GetParam();
  OpenBbs(ListBbs(c.count));
  platform::HeadlessPushKeys(c.keys);
  commands::AliasListCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);

  EXPECT_EQ(Row(3), " Alias Name                    Real Name");
  EXPECT_TRUE(AttrRun(1, 3, 80, Attr(15, 4)));
  if (c.lastEntryRow != 0) {
    EXPECT_EQ(Row(c.lastEntryRow), c.lastEntry);
  }
  if (c.closingRow != 0) {
    EXPECT_EQ(Row(c.closingRow), " Press Any Key To Continue");
    EXPECT_TRUE(AttrRun(2, c.closingRow, 25, Attr(7, 0)));
    EXPECT_EQ(Row(24), "");
  } else {
    EXPECT_EQ(Row(24), " More (Yes/no):");
    EXPECT_TRUE(AttrRun(2, 24, 6, Attr(7, 0)));
    EXPECT_TRUE(AttrRun(8, 24, 3, Attr(14, 0)));
    EXPECT_TRUE(AttrRun(11, 24, 1, Attr(7, 0)));
    EXPECT_TRUE(AttrRun(12, 24, 2, Attr(14, 0)));
  }
  EXPECT_FALSE(fixture::FileExists(File("ALIAS.LST")));
}

const std::string kEntry1 = " A00001                    < > U00001";

INSTANTIATE_TEST_SUITE_P(
    Cases, ListPages,
    ::testing::Values(
        // No aliases: one line of markers only.
        PageCase{"Empty", 0, " ", 4, "                           < >", 6},
        PageCase{"OneAlias", 1, " ", 4, kEntry1, 6},
        PageCase{"NineteenEndAtN", 19, "N", 22, " A00019                    < > U00019", 0},
        PageCase{"NineteenThenKey", 19, "  ", 4, "", 5},
        PageCase{"TwentyThenKey", 20, "  ", 4, " A00020                    < > U00020", 6},
        PageCase{"TwentyEndAtLowerN", 20, "n", 4, kEntry1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListTest, EntryColours) {
  OpenBbs(ListBbs(1));
  platform::HeadlessPushKeys(" ");
  commands::AliasListCommand(testbbs::Installed());
  EXPECT_TRUE(AttrRun(2, 4, 26, Attr(3, 0)));
  EXPECT_TRUE(AttrRun(28, 4, 1, Attr(2, 0)));
  EXPECT_TRUE(AttrRun(30, 4, 1, Attr(10, 0)));
  EXPECT_TRUE(AttrRun(32, 4, 25, Attr(11, 0)));
}

TEST_F(ListTest, ReplacesAnOldListingAndRemovesIt) {
  OpenBbs(ListBbs(0));
  fixture::WriteFileBytes(File("ALIAS.LST"), fixture::Bytes(200, 'X'));
  platform::HeadlessPushKeys(" ");
  commands::AliasListCommand(testbbs::Installed());
  EXPECT_EQ(Row(4), "                           < >");
  EXPECT_FALSE(fixture::FileExists(File("ALIAS.LST")));
}

// The listing file itself: full-width names fill their columns exactly.
TEST_F(ListTest, LinesOfTheListingFile) {
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  fixture::BbsSpec layout;
  layout.aliases = {{"JOHN", "M"}, {full, "B"}, {"X", full}};
  OpenBbs(layout);
  fixture::Bytes bytes = ListToFile();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            Line(full, "X") + Line("B", full) + Line("M", "JOHN"));
}

// Records 1..count chained by their right links in key order, as sorted
// insertions leave them: the tree is one path as deep as the file.
fixture::TreeFile Chain(int count) {
  fixture::TreeFile tree;
  for (int i = 1; i <= count; ++i) {
    int32_t n = tree.AddRecord(0);
    fixture::PutText(tree.Record(n), 17, Name("U", i), 26);
    fixture::PutText(tree.Record(n), 43, Name("A", i), 26);
    if (i < count) fixture::PutU32(tree.Record(n), 5, static_cast<uint32_t>(i + 1));
  }
  tree.root = count > 0 ? 1 : 0;
  tree.nodeCount = count;
  return tree;
}

TEST_F(ListTest, SortedChainOfThreeThousandPagesThrough) {
  fixture::BbsSpec layout;
  fixture::WriteBbs(dir_->Path(), layout);
  Chain(3000).Write(File("ALIAS.SL2"));
  Reopen();
  // 157 full pages, then 17 entries on rows 4 to 20.
  platform::HeadlessPushKeys(std::string(157, ' ') + " ");
  commands::AliasListCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  EXPECT_EQ(Row(4), " A02984                    < > U02984");
  EXPECT_EQ(Row(20), " A03000                    < > U03000");
  EXPECT_EQ(Row(22), " Press Any Key To Continue");
}

// A path of 100,000 records: a recursive walk would need that many nested frames
// (well past the process stack under the sanitizers); the walk keeps its own.
TEST_F(ListTest, DeepChainNeedsNoRecursion) {
  fixture::BbsSpec layout;
  fixture::WriteBbs(dir_->Path(), layout);
  Chain(100000).Write(File("ALIAS.SL2"));
  Reopen();
  fixture::Bytes bytes = ListToFile();
  ASSERT_EQ(bytes.size(), 100000u * 57);
  EXPECT_EQ(std::string(bytes.end() - 57, bytes.end()), Line(Name("A", 100000), Name("U", 100000)));
}

struct DamageCase {
  const char* name;
  int32_t record;  // whose right link is damaged
  uint32_t link;
  std::string message;
};

class ListDamage : public ListTest, public ::testing::WithParamInterface<DamageCase> {};

// A pattern for text in the screen dump, where a blank may be a line break (the
// rest of the row then shows the blanking fill).
std::string BrokenAnywhere(const std::string& text) {
  std::string pattern;
  for (char c : text) pattern += c == ' ' ? std::string("( |[^\n]*\n)") : std::string(1, c);
  return pattern;
}

// A damaged tree ends the program as in Search and every other command: the
// damage line, the exit report, exit code 2; no listing is left and the data
// file is not written.
TEST_P(ListDamage, EndsTheProgramAsADamagedFileDoes) {
  const DamageCase& c = GetParam();
  fixture::BbsSpec layout;
  fixture::WriteBbs(dir_->Path(), layout);
  fixture::TreeFile tree = Chain(5);
  fixture::PutU32(tree.Record(c.record), 5, c.link);
  tree.Write(File("ALIAS.SL2"));
  const fixture::Bytes before = FileBytes("ALIAS.SL2");
  Reopen();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(commands::AliasListCommand(testbbs::Installed()), ::testing::ExitedWithCode(2),
              "Please Wait![^\n]*\nDamaged data file [^ ]*ALIAS.SL2:" + BrokenAnywhere(c.message) +
                  "[^\n]*\nI/O Error Code = 100");
  EXPECT_FALSE(fixture::FileExists(File("ALIAS.LST")));
  EXPECT_EQ(FileBytes("ALIAS.SL2"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListDamage,
    ::testing::Values(
        DamageCase{"Loop", 5, 2, " tree walk: the links run in a circle"},
        DamageCase{"SelfLoop", 3, 3, " tree walk: the links run in a circle"},
        DamageCase{"LinkBeyondTheFile", 4, 999,
                   " tree walk: record 4 links to record 999, outside the 5 records of the file"},
        DamageCase{"NegativeLink", 2, 0xFFFFFFFF,
                   " tree walk: record 2 links to record -1, outside the 5 records of the file"}),
    [](const auto& info) { return std::string(info.param.name); });

// ALIAS.LST is a folder: it cannot be created.
TEST_F(ListTest, ListingFileThatCannotBeCreated) {
  OpenBbs(ListBbs(3));
  ASSERT_TRUE(std::filesystem::create_directory(File("ALIAS.LST")));
  platform::HeadlessPushKeys(" ");
  commands::AliasListCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  EXPECT_EQ(Row(5).substr(0, 44), "SORRY! - Could not create ALIAS.LST (DOS err");
  EXPECT_EQ(Row(7), "Press Any Key To Continue");
}

// Opening ALIAS.LST again for reading fails.
class RefuseListOpen : public platform::EnvWrapper {
 public:
  RefuseListOpen() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t Open(const std::string& path, platform::Access access,
                platform::Handle* handle) override {
    if (path == "ALIAS.LST") return platform::DosAccessDenied;
    return EnvWrapper::Open(path, access, handle);
  }
};

TEST_F(ListTest, ListingFileThatCannotBeReadBack) {
  OpenBbs(ListBbs(3));
  RefuseListOpen env;
  testbbs::SetHost(&env);
  platform::HeadlessPushKeys(" ");
  commands::AliasListCommand(testbbs::Installed());
  testbbs::SetHost(nullptr);
  EXPECT_EQ(Row(5), "SORRY! - Could not read ALIAS.LST (DOS error 5).");
  EXPECT_EQ(Row(7), "Press Any Key To Continue");
  EXPECT_FALSE(fixture::FileExists(File("ALIAS.LST")));
}

}  // namespace
}  // namespace commandstest
