// tarnwickctl add, change, delete and import on fixture BBSes, run in-process:
// each refusal of the screen's Add, Change and Delete gives its outcome and
// status, a change is visible to list and find afterwards, a dry run writes
// nothing yet names exactly what the real run then does, and an import runs
// its lines in turn, a bad line refused on its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "support/fixture.h"

namespace {

struct Output {
  int status = -1;
  std::string out, err;
};

Output Ctl(const std::string& bbs, std::vector<std::string> args) {
  args.insert(args.begin(), {"tarnwickctl", "--bbs", bbs});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Output o;
  o.status = ctl::RunCtl(static_cast<int>(argv.size()), argv.data(), out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// ALICE holds WONDER; BOB has no alias; CAROL names an alias with no record;
// JOSÉ (code page 437 0x90 for É) holds none.
fixture::BbsSpec Layout() {
  fixture::BbsSpec layout;
  layout.users = {{"ALICE", "WONDER"}, {"BOB", ""}, {"CAROL", "LOST"}, {"JOS\x90", ""}};
  layout.aliases = {{"ALICE", "WONDER"}};
  return layout;
}

class AliasCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture::WriteBbs(bbs_.Path(), Layout()); }
  fixture::Bytes Files() {
    fixture::Bytes both = fixture::ReadFileBytes(bbs_.File("USER.SL2"));
    fixture::Bytes aliases = fixture::ReadFileBytes(bbs_.File("ALIAS.SL2"));
    both.insert(both.end(), aliases.begin(), aliases.end());
    return both;
  }
  fixture::TempDir bbs_;
};

TEST_F(AliasCommandsTest, EachOutcomeAndItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
    std::string list;  // the alias list afterwards
  };
  const std::string before = "WONDER                     ALICE\n";
  const std::vector<Case> cases = {
      {{"add", "bob", " Builder "},
       0,
       "add \"BOB\" \"BUILDER\": added (alias record #2)",
       "BUILDER                    BOB\n" + before},
      {{"add", "ALICE", "OTHER"},
       2,
       "add \"ALICE\" \"OTHER\": refused: this user has an alias already; use change to update it",
       before},
      {{"add", "BOB", "wonder"},
       2,
       "add \"BOB\" \"WONDER\": refused: the alias belongs to somebody else",
       before},
      {{"add", "BOB", "CAROL"},
       2,
       "add \"BOB\" \"CAROL\": refused: the alias is the real name of a user",
       before},
      {{"add", "NOBODY", "X"},
       2,
       "add \"NOBODY\" \"X\": refused: this user does not exist",
       before},
      {{"add", "BOB", std::string(26, 'Z')},
       2,
       "add \"BOB\" \"" + std::string(26, 'Z') +
           "\": refused: the alias is longer than 25 characters",
       before},
      // A user whose alias has no record is treated as having none.
      {{"add", "CAROL", "C"},
       0,
       "add \"CAROL\" \"C\": added (alias record #2)",
       "C                          CAROL\n" + before},
      // The name in UTF-8, as list prints it, and as the file holds it.
      {{"add", "JOS\xc3\x89", "PEPE"},
       0,
       "add \"JOS\xc3\x89\" \"PEPE\": added (alias record #2)",
       "PEPE                       JOS\xc3\x89\n" + before},
      {{"add", "JOS\x90", "PEPE"},
       0,
       "add \"JOS\xc3\x89\" \"PEPE\": added (alias record #2)",
       "PEPE                       JOS\xc3\x89\n" + before},
      // An overlong form is not the letter it imitates.
      {{"add", "\xc1\x82OB", "X"}, 2, "", before},
      {{"change", "ALICE", "Queen"},
       0,
       "change \"ALICE\" \"QUEEN\": changed (alias record #2)",
       "QUEEN                      ALICE\n"},
      {{"change", "BOB", "X"},
       2,
       "change \"BOB\" \"X\": refused: this user has no alias; use add to create one",
       before},
      {{"delete", "wonder"}, 0, "delete \"WONDER\": deleted (owner ALICE)", ""},
      {{"delete", "WONDER "},
       2,
       "delete \"WONDER \": refused: the alias specified does not exist",
       before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    fixture::WriteBbs(bbs_.Path(), Layout());
    Output o = Ctl(bbs_.Path(), c.args);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    if (!c.line.empty()) {
      EXPECT_EQ(o.out, c.line + "\n");
    }
    EXPECT_EQ(Ctl(bbs_.Path(), {"list"}).out, c.list);
    // Whatever was done leaves both files sound and their relations as before.
    Output check = Ctl(bbs_.Path(), {"check", "--json"});
    nlohmann::json report = nlohmann::json::parse(check.out);
    EXPECT_EQ(report["files"][0]["status"], "ok");
    EXPECT_EQ(report["files"][1]["status"], "ok");
  }
}

TEST_F(AliasCommandsTest, ChangeIsFoundUnderTheNewAliasOnly) {
  ASSERT_EQ(Ctl(bbs_.Path(), {"change", "ALICE", "QUEEN"}).status, 0);
  EXPECT_EQ(Ctl(bbs_.Path(), {"find", "QUEEN"}).status, 0);
  EXPECT_EQ(Ctl(bbs_.Path(), {"find", "WONDER"}).status, 1);
}

// The dry run writes nothing and says exactly what the real run then does,
// each line seeing what the lines before it did.
TEST_F(AliasCommandsTest, DryRunImportNamesWhatTheRunDoes) {
  const std::string csv = bbs_.File("changes.csv");
  const std::string lines =
      "action,user,alias\r\n"
      "add,BOB,\"B, THE BUILDER\"\r\n"
      "add,BOB,AGAIN\r\n"
      "frobnicate,BOB,X\r\n"
      "\"add,BOB\r\n"
      "change,BOB,BUILT\r\n"
      "delete,,WONDER\r\n";
  fixture::WriteFileBytes(csv, fixture::Bytes(lines.begin(), lines.end()));
  const fixture::Bytes before = Files();
  Output dry = Ctl(bbs_.Path(), {"import", csv, "--dry-run"});
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(dry.out,
            "add \"BOB\" \"B, THE BUILDER\": would be added (alias record #2)\n"
            "add \"BOB\" \"AGAIN\": would be refused: this user has an alias already; use change "
            "to update it\n"
            "import: refused: line 4: not add,USER,ALIAS, change,USER,ALIAS or delete,,ALIAS\n"
            "import: refused: line 5: a quote is left open\n"
            "change \"BOB\" \"BUILT\": would be changed (alias record #3)\n"
            "delete \"WONDER\": would be deleted (owner ALICE)\n");
  Output run = Ctl(bbs_.Path(), {"import", csv});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(dry.status, run.status);
  std::string expected = dry.out;
  for (const std::string word : {"would be refused: ", "would be "}) {
    for (size_t at; (at = expected.find(word)) != std::string::npos;) {
      expected.replace(at, word.size(), word == std::string("would be ") ? "" : "refused: ");
    }
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(Ctl(bbs_.Path(), {"list"}).out, "BUILT                      BOB\n");
}

TEST_F(AliasCommandsTest, JsonOutcomes) {
  Output o = Ctl(bbs_.Path(), {"--json", "add", "BOB", "WONDER"});
  EXPECT_EQ(o.status, 2);
  nlohmann::json doc = nlohmann::json::parse(o.out);
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["command"], "add");
  ASSERT_EQ(doc["outcomes"].size(), 1u);
  EXPECT_EQ(doc["outcomes"][0]["outcome"], "alias-taken");
  EXPECT_EQ(doc["outcomes"][0]["done"], false);
  EXPECT_EQ(doc["exitStatus"], 2);
  Output missing = Ctl(bbs_.Path(), {"--json", "import", bbs_.File("none.csv")});
  EXPECT_EQ(missing.status, 16);
  nlohmann::json error = nlohmann::json::parse(missing.out);
  EXPECT_EQ(error["error"]["exitStatus"], 16);
  EXPECT_NE(error["error"]["message"].get<std::string>().find("No such file or directory"),
            std::string::npos);
}

}  // namespace
