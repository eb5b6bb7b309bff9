// The built tarnwickctl run as a real process on fixture BBSes: check's exit
// statuses and its JSON read back, the command line's refusals, list in its three
// formats, find, how the BBS is found, and backup beside another process that
// holds a header lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_child.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

using ctltest::Finish;
using ctltest::Result;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;         // empty: the test's own
  std::string vevir;       // VEVIR in the child's environment; unset when empty
  std::string stdoutPath;  // where standard output goes; empty: a file in outDir
};

// Starts tarnwickctl with its output going to files in outDir.
pid_t Start(const Launch& launch, const std::string& outDir) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(120);
  if (launch.vevir.empty()) {
    ::unsetenv("VEVIR");
  } else {
    ::setenv("VEVIR", launch.vevir.c_str(), 1);
  }
  const std::string outPath = launch.stdoutPath.empty() ? outDir + "/ctl.out" : launch.stdoutPath;
  if (!std::freopen(outPath.c_str(), "w", stdout)) ::_exit(121);
  if (!std::freopen((outDir + "/ctl.err").c_str(), "w", stderr)) ::_exit(122);
  std::vector<char*> argv;
  std::string program = TARNWICKCTL_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> args = launch.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(123);
}

class CtlBinaryTest : public ::testing::Test {
 protected:
  Result Run(const Launch& launch) { return Finish(Start(launch, out_.Path()), out_.Path()); }
  // tarnwickctl --bbs <bbs folder> args...
  Result RunOn(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bbs", bbs_.Path()});
    return Run({args});
  }

  static fixture::BbsSpec Layout() {
    fixture::BbsSpec layout;
    layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, {"CAROL", ""}};
    layout.aliases = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
    return layout;
  }
  void WriteLayout(const fixture::BbsSpec& layout,
                   const std::function<void(fixture::TreeFile&, fixture::TreeFile&)>& damage = {}) {
    fixture::WriteBbs(bbs_.Path(), layout);
    if (!damage) return;
    fixture::TreeFile users = fixture::UserTree(layout), aliases = fixture::AliasTree(layout);
    damage(users, aliases);
    users.Write(bbs_.File("USER.SL2"));
    aliases.Write(bbs_.File("ALIAS.SL2"));
  }

  fixture::TempDir bbs_, out_;
};

TEST_F(CtlBinaryTest, CheckExitStatus) {
  struct Case {
    const char* name;
    std::function<void(fixture::TreeFile&, fixture::TreeFile&)> damage;
    int status;
    const char* said;
    // When set, ALIAS.SL2's record size is overwritten with this after laying.
    std::optional<uint16_t> aliasRecordSize;
  };
  const std::vector<Case> cases = {
      {"sound", {}, 0, "Summary: 2 files checked, 0 findings, 0 relation problems; ok"},
      {"lost alias record", [](fixture::TreeFile&, fixture::TreeFile& a) { a.AddRecord(); }, 1,
       "orphan: record 3 is neither in the tree nor on the free list"},
      {"user node count", [](fixture::TreeFile& u, fixture::TreeFile&) { u.nodeCount = 9; }, 1,
       "node-count: the tree header counts 9 records, 3 are reachable"},
      {"user keys out of order",
       [](fixture::TreeFile& u, fixture::TreeFile&) {
         fixture::PutText(u.Record(3), 17, "AARON", 26);
       },
       4, "out-of-order: record 3 does not sort after record 2"},
      {"alias header damaged", {}, 4, "geometry: record size 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLayout(Layout(), c.damage);
    if (c.aliasRecordSize) {
      fixture::Bytes bytes = fixture::ReadFileBytes(bbs_.File("ALIAS.SL2"));
      fixture::PutU16(bytes, 2, *c.aliasRecordSize);
      fixture::WriteFileBytes(bbs_.File("ALIAS.SL2"), bytes);
    }
    Result r = RunOn({"check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

// No BBS, a configuration that cannot be used, a data file missing: the setup
// is wrong (16), nothing is damaged. One line says why.
TEST_F(CtlBinaryTest, CheckOfAMissingOrUnloadableBbsIsStatus16) {
  Result none = RunOn({"check"});
  EXPECT_EQ(none.status, 16);
  EXPECT_EQ(none.err, "tarnwickctl: no BBS found: no CONFIG.SL2 in " + bbs_.Path() + "\n");

  fixture::BbsSpec layout = Layout();
  layout.config.size = 6857;  // the loader ends the program on a version mismatch
  WriteLayout(layout);
  Result mismatch = RunOn({"check"});
  EXPECT_EQ(mismatch.status, 16);
  EXPECT_NE(mismatch.err.find("CONFIG.SL2: Version mismatch"), std::string::npos) << mismatch.err;

  WriteLayout(Layout());
  std::filesystem::remove(bbs_.File("ALIAS.SL2"));
  Result missing = RunOn({"check"});
  EXPECT_EQ(missing.status, 16);
  EXPECT_NE(
      missing.out.find(
          "unreadable: cannot be opened: no such file (DOS error 2: No such file or directory)"),
      std::string::npos)
      << missing.out;
}

TEST_F(CtlBinaryTest, CheckJsonParsesBack) {
  WriteLayout(Layout(), [](fixture::TreeFile&, fixture::TreeFile& a) {
    a.AddRecord();
    a.AddRecord();
  });
  Result r = RunOn({"check", "--json"});
  EXPECT_EQ(r.status, 1);
  nlohmann::json report = nlohmann::json::parse(r.out);
  ASSERT_EQ(report["files"].size(), 2u);
  const nlohmann::json& users = report["files"][0];
  EXPECT_EQ(users["name"], "USER.SL2");
  EXPECT_EQ(users["status"], "ok");
  EXPECT_EQ(users["recordSize"], 240);
  EXPECT_EQ(users["firstRecordOffset"], 268);
  EXPECT_EQ(users["recordCount"], 3);
  EXPECT_EQ(users["treeRecords"], 3);
  EXPECT_TRUE(users["findings"].empty());
  const nlohmann::json& aliases = report["files"][1];
  EXPECT_EQ(aliases["name"], "ALIAS.SL2");
  EXPECT_EQ(aliases["status"], "problems");
  EXPECT_EQ(aliases["orphanRecords"], 2);
  ASSERT_EQ(aliases["findings"].size(), 1u);
  EXPECT_EQ(aliases["findings"][0]["kind"], "orphan");
  EXPECT_EQ(aliases["findings"][0]["records"], nlohmann::json::array({3, 4}));
  EXPECT_EQ(report["summary"]["findings"], 1);
  EXPECT_EQ(report["summary"]["status"], "problems");
  EXPECT_EQ(report["summary"]["exitStatus"], 1);
}

// A BBS folder whose name is not UTF-8 still gives a report that parses.
TEST_F(CtlBinaryTest, CheckJsonOfAFolderNamedInAnotherCodePage) {
  const std::string folder = bbs_.File("CAF\x82");
  std::filesystem::create_directory(folder);
  fixture::WriteBbs(folder, Layout());
  Result r = Run({{"--bbs", folder, "check", "--json"}});
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["summary"]["status"], "ok");
}

TEST_F(CtlBinaryTest, BadCommandLinesAre64AndHelpIs0) {
  WriteLayout(Layout());
  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate"}, {"check", "--bogus"}, {"list", "--format", "xml"}, {"find"}, {"backup"}};
  for (const auto& args : bad) {
    Result r = RunOn(args);
    EXPECT_EQ(r.status, 64) << (args.empty() ? "" : args[0]) << r.err;
  }
  Result help = Run({{"--help"}});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"check", "list", "find", "backup", "repair", "VEVIR"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  Result checkHelp = Run({{"check", "--help"}});
  EXPECT_EQ(checkHelp.status, 0);
  EXPECT_NE(checkHelp.out.find("--json"), std::string::npos) << checkHelp.out;
  Result version = Run({{"--version"}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarnwickctl 1.10\n");
}

TEST_F(CtlBinaryTest, ListInEachFormat) {
  fixture::BbsSpec layout;
  layout.users = {{"ZED", "A, \"B\""}, {"AMY", "ZORRO"}, {"MAX", " SPACED"}};
  layout.aliases = {{"AMY", "ZORRO"}, {"ZED", "A, \"B\""}, {"MAX", " SPACED"}};
  WriteLayout(layout);

  Result text = RunOn({"list"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, std::string(" SPACED") + std::string(20, ' ') + "MAX\n" + "A, \"B\"" +
                          std::string(21, ' ') + "ZED\n" + "ZORRO" + std::string(22, ' ') +
                          "AMY\n");

  Result csv = RunOn({"list", "--format", "csv"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out,
            "alias,owner,record\r\n\" SPACED\",MAX,3\r\n\"A, \"\"B\"\"\",ZED,2\r\nZORRO,AMY,1\r\n");

  Result json = RunOn({"list", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(RunOn({"list", "--json"}).out, json.out);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["schemaVersion"], 1);
  nlohmann::json list = doc["aliases"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["alias"], " SPACED");
  EXPECT_EQ(list[1]["alias"], "A, \"B\"");
  EXPECT_EQ(list[1]["owner"], "ZED");
  EXPECT_EQ(list[2]["alias"], "ZORRO");
  EXPECT_EQ(list[2]["record"], 1);
  // Written an alias at a time, it is the very text the whole document dumps to.
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out).dump(2) + "\n", json.out);
}

TEST_F(CtlBinaryTest, ListOfNoAliasesIsAnEmptyArray) {
  fixture::BbsSpec layout;
  layout.users = {{"AMY", ""}};
  WriteLayout(layout);
  Result json = RunOn({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"schemaVersion\": 1,\n  \"command\": \"list\",\n  \"aliases\": [],\n  "
            "\"exitStatus\": 0\n}\n");
  EXPECT_EQ(RunOn({"list"}).out, "");
}

TEST_F(CtlBinaryTest, ListRefusesADamagedAliasTree) {
  WriteLayout(Layout(), [](fixture::TreeFile&, fixture::TreeFile& a) {
    fixture::PutU32(a.Record(2), 1, 1);  // BUILDER's left link back to WONDER
  });
  Result r = RunOn({"list"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("ALIAS.SL2 cannot be listed"), std::string::npos) << r.err;
}

TEST_F(CtlBinaryTest, FindByRealNameOrAlias) {
  fixture::BbsSpec layout = Layout();
  layout.aliases.push_back({"NOBODY", "GHOST"});
  layout.aliases.push_back({"NOBODY", "JOS\x90"});  // code page 437 for JOSÉ
  WriteLayout(layout);
  const std::string details =
      "Real Name     : BOB\n"
      "Alias Name    : BUILDER\n"
      "Location      : SPRINGFIELD, IL\n"
      "Phone Number  : 217-555-0100\n"
      "First Time    :  6-05-95\n"
      "Last Time     : 12-25-03\n"
      "Total Calls   : 42\n"
      "System Type   : IBM PC\n"
      "Access Levels : 10/20\n"
      "Uploaded Kb   : 120K\n"
      "Downloaded Kb : 340K\n";
  struct Case {
    const char* name;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"BOB", 0, details},
      {"BUILDER", 0, "Match         : BUILDER <-> BOB\n" + details},
      {"builder", 0, "Match         : BUILDER <-> BOB\n" + details},
      {"BUILDER ", 1, ""},
      {"NOONE", 1, ""},
      {"GHOST", 1, "Match         : GHOST <-> NOBODY\n"},
      // As list prints it (UTF-8), and as the file holds it.
      {"JOS\xc3\x89", 1, "Match         : JOS\xc3\x89 <-> NOBODY\n"},
      {"JOS\x90", 1, "Match         : JOS\xc3\x89 <-> NOBODY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunOn({"find", c.name});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CtlBinaryTest, FindShowsDatesInTheConfiguredForm) {
  fixture::BbsSpec layout = Layout();
  layout.config.dateFormat = 1;
  WriteLayout(layout);
  Result r = RunOn({"find", "ALICE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("First Time    :  5/06/95\n"), std::string::npos) << r.out;
}

TEST_F(CtlBinaryTest, BbsFoundHereOrThroughVevir) {
  WriteLayout(Layout());
  fixture::TempDir elsewhere;
  Result here = Run({{"list"}, bbs_.Path()});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_NE(here.out.find("WONDER"), std::string::npos);
  Result vevir = Run({{"list"}, elsewhere.Path(), bbs_.Path()});
  EXPECT_EQ(vevir.status, 0) << vevir.err;
  EXPECT_EQ(vevir.out, here.out);
  Result neither = Run({{"list"}, elsewhere.Path()});
  EXPECT_EQ(neither.status, 16);
}

TEST_F(CtlBinaryTest, BackupOfASampleBbsIsAFaithfulCopy) {
  sample::SampleResult result;
  ASSERT_TRUE(sample::WriteSampleBbs(bbs_.Path(), 40, 25, 7, true, &result));
  fixture::TempDir target;
  Result r = RunOn({"backup", target.Path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Check of the copy: ok"), std::string::npos) << r.out;
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(target.Path())) {
    made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename().string().rfind("tarnwick-", 0), 0u);
  EXPECT_EQ(made[0].filename().string().size(), std::string("tarnwick-YYYYMMDD-HHMMSS").size());
  for (const char* name : {"USER.SL2", "ALIAS.SL2", "CONFIG.SL2", "NODES.SL2"}) {
    EXPECT_EQ(fixture::ReadFileBytes((made[0] / name).string()),
              fixture::ReadFileBytes(bbs_.File(name)))
        << name;
  }
}

using fixture::Pipe;

// Another node in the middle of an update: it holds USER.SL2's header lock with a
// node count it has raised but not yet taken back, until it is released.
pid_t StartHalfUpdate(const std::string& userFile, Pipe& locked, Pipe& release) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  testbbs::InitDataFileEngine();
  testbbs::Engine().MultinodeLocking = true;
  datafile::DataFile file;
  datafile::MarkDataFileClosed(testbbs::Engine(), file);
  if (!datafile::OpenDataFile(testbbs::Engine(), file, platform::Text(userFile)).IsOk())
    ::_exit(10);
  if (!datafile::BeginUpdate(file, 0).IsOk()) ::_exit(11);
  datafile::TreeHeader header;
  static_cast<void>(datafile::ReadTreeHeader(file, header));
  int32_t count = header.NodeCount();
  header.SetNodeCount(count + 7);
  static_cast<void>(datafile::WriteTreeHeader(file, header));
  locked.Send();
  release.Receive();
  header.SetNodeCount(count);
  static_cast<void>(datafile::WriteTreeHeader(file, header));
  static_cast<void>(datafile::EndUpdate(file));
  ::_exit(0);
}

TEST_F(CtlBinaryTest, BackupWaitsForAnotherNodesUpdate) {
  fixture::BbsSpec layout = Layout();
  layout.config.nodeCount = 2;  // a multinode BBS: header locks are taken
  WriteLayout(layout);
  const fixture::Bytes users = fixture::ReadFileBytes(bbs_.File("USER.SL2"));
  fixture::TempDir target;
  Pipe locked, release;
  pid_t node = StartHalfUpdate(bbs_.File("USER.SL2"), locked, release);
  ASSERT_TRUE(locked.Receive());

  pid_t backup = Start({{"--bbs", bbs_.Path(), "backup", target.Path()}}, out_.Path());
  // While the node holds the lock the backup cannot be done: it waits, and says so.
  EXPECT_TRUE(ctltest::WaitUntilWaitingFor(backup, out_.Path(), bbs_.File("USER.SL2")));
  EXPECT_TRUE(std::filesystem::is_empty(target.Path()));
  release.Send();

  int nodeStatus = 0;
  ::waitpid(node, &nodeStatus, 0);
  EXPECT_TRUE(WIFEXITED(nodeStatus) && WEXITSTATUS(nodeStatus) == 0);
  Result r = Finish(backup, out_.Path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Check of the copy: ok"), std::string::npos) << r.out;
  auto entry = std::filesystem::directory_iterator(target.Path());
  ASSERT_NE(entry, std::filesystem::directory_iterator());
  EXPECT_EQ(fixture::ReadFileBytes((entry->path() / "USER.SL2").string()), users);
}

// check and repair beside a node in the middle of an update: neither judges (nor
// mends) the node count the node has raised for the moment; both wait for the
// lock and then see the finished update.
TEST_F(CtlBinaryTest, CheckAndRepairWaitForAnotherNodesUpdate) {
  for (const char* command : {"check", "repair"}) {
    SCOPED_TRACE(command);
    fixture::BbsSpec layout;
    layout.config.nodeCount = 2;
    layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
    layout.aliases = {{"ALICE", "WONDER"}};  // BUILDER has no record
    WriteLayout(layout);
    std::filesystem::remove(bbs_.File("XREF.LOG"));
    Pipe locked, release;
    pid_t node = StartHalfUpdate(bbs_.File("USER.SL2"), locked, release);
    ASSERT_TRUE(locked.Receive());
    // What it finds once the node is done persists; no settling time is needed.
    // The last command's words are gone before this one can say it waits.
    std::filesystem::remove(out_.File("ctl.err"));
    pid_t ctl = Start({{"--bbs", bbs_.Path(), command, "--settle", "0"}}, out_.Path());
    EXPECT_TRUE(ctltest::WaitUntilWaitingFor(ctl, out_.Path(), bbs_.File("USER.SL2")));
    release.Send();
    int nodeStatus = 0;
    ::waitpid(node, &nodeStatus, 0);
    EXPECT_TRUE(WIFEXITED(nodeStatus) && WEXITSTATUS(nodeStatus) == 0);
    Result r = Finish(ctl, out_.Path());
    // Found (check) or repaired (repair): status 1 either way.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("node count"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("node-count"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pass 1 user \"BOB\" #2 alias \"BUILDER\" #2"), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(RunOn({"check"}).status, 0);
}

// repair and its dry run over every kind of problem: check, check --json and
// repair --dry-run agree on the problems and the status, write nothing, and name
// exactly the decisions repair then makes; repair's lines also go to XREF.LOG.
struct RepairCase {
  const char* name;
  fixture::BbsSpec layout;
  std::function<void(fixture::TreeFile&, fixture::TreeFile&)> damage;
  int checkStatus, repairStatus;
  std::vector<std::string> lines;  // repair's lines, each found in its output in order
};

fixture::BbsSpec Bbs(std::vector<fixture::UserSpec> users,
                     std::vector<fixture::AliasSpec> aliases) {
  fixture::BbsSpec layout;
  layout.users = std::move(users);
  layout.aliases = std::move(aliases);
  return layout;
}

// The problem lines of an output: those that start with "pass ", less indentation.
std::vector<std::string> ProblemLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, 5, "pass ") == 0)
      lines.push_back(line.substr(at));
  }
  return lines;
}

std::string AsRepaired(std::string line) {
  for (auto [from, to] : {std::pair<std::string, std::string>{" would repair (", " repaired ("},
                          {" cannot repair (", " refused ("}}) {
    size_t at = line.find(from);
    if (at != std::string::npos) line.replace(at, from.size(), to);
  }
  return line;
}

// The lines of XREF.LOG without their CR LF, each without its date and time.
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  if (!fixture::FileExists(path)) return lines;
  fixture::Bytes bytes = fixture::ReadFileBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The problem lines of a log, as an output of lines to ProblemLines.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (line.size() > 20 ? line.substr(20) : line) + "\n";
  return text;
}

TEST_F(CtlBinaryTest, RepairAndItsDryRunOnEveryKindOfProblem) {
  const std::vector<RepairCase> cases = {
      {"consistent", Layout(), {}, 0, 0, {"0 problems, 0 repaired, 0 refused"}},
      {"alias without record",
       Bbs({{"ALICE", "WONDER"}, {"BOB", "BUILDER"}}, {{"ALICE", "WONDER"}}),
       {},
       1,
       1,
       {"pass 1 user \"BOB\" #2 alias \"BUILDER\" #2 repaired (add the missing alias record)",
        "1 problem, 1 repaired, 0 refused"}},
      {"alias is another user's real name",
       Bbs({{"ALICE", "BOB"}, {"BOB", ""}}, {}),
       {},
       2,
       2,
       {"pass 1 user \"ALICE\" #1 alias \"BOB\" #0 refused (add the missing alias record: the "
        "alias is the real name of user #2; give the user another alias)",
        "1 problem, 0 repaired, 1 refused"}},
      {"alias record is a real name",
       Bbs({{"ALICE", "WONDER"}, {"BOB", ""}}, {{"ALICE", "WONDER"}, {"ALICE", "BOB"}}),
       {},
       1,
       1,
       {"pass 2 user \"ALICE\" #1 alias \"BOB\" #2 repaired (delete the alias record, which is "
        "the real name of user #2; the owner's alias is another and stays)"}},
      {"alias record is the owner's alias and a real name",
       Bbs({{"ALICE", "BOB"}, {"BOB", ""}}, {{"ALICE", "BOB"}}),
       {},
       1,
       1,
       {"pass 2 user \"ALICE\" #1 alias \"BOB\" #1 repaired (delete the alias record, which is "
        "the real name of user #2; empty the owner's alias)"}},
      {"second alias record of a user",
       Bbs({{"ALICE", "WONDER"}}, {{"ALICE", "WONDER"}, {"ALICE", "OTHER"}}),
       {},
       1,
       1,
       {"pass 3 user \"ALICE\" #1 alias \"OTHER\" #2 repaired (delete the alias record: the user "
        "holds another alias)"}},
      {"owner missing",
       Bbs({{"ALICE", "WONDER"}}, {{"ALICE", "WONDER"}, {"NOBODY", "GHOST"}}),
       {},
       1,
       1,
       {"pass 4 user \"NOBODY\" #0 alias \"GHOST\" #2 repaired (delete the alias record: no user "
        "has its real name)"}},
      {"lost alias record",
       Layout(),
       [](fixture::TreeFile&, fixture::TreeFile& a) { a.AddRecord(); },
       1,
       1,
       // Still in use, so linked back, then judged: its real name names no user.
       {"pass 4 user ", "ALIAS.SL2: linked record 3 (still in use) back into the tree",
        "1 problem, 1 repaired, 0 refused"}},
      {"user keys out of order",
       Layout(),
       [](fixture::TreeFile& u, fixture::TreeFile&) {
         fixture::PutText(u.Record(3), 17, "AARON", 26);
       },
       4,
       4,
       {"not run: USER.SL2: record 3 does not sort after record 2"}},
      {"alias tree link back to its root",
       Layout(),
       [](fixture::TreeFile&, fixture::TreeFile& a) { fixture::PutU32(a.Record(2), 1, 1); },
       4,
       4,
       {"not run: ALIAS.SL2: "}},
      {"lost record beside a damaged tree",
       Layout(),
       [](fixture::TreeFile& u, fixture::TreeFile& a) {
         a.AddRecord();
         fixture::PutText(u.Record(3), 17, "AARON", 26);
       },
       5,  // damaged (4) beside what repair would mend (1)
       4,
       {"not run: USER.SL2: "}},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bbs_.File("XREF.LOG"));
    WriteLayout(c.layout, c.damage);
    const fixture::Bytes users = fixture::ReadFileBytes(bbs_.File("USER.SL2"));
    const fixture::Bytes aliases = fixture::ReadFileBytes(bbs_.File("ALIAS.SL2"));
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(bbs_.Path())) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();

    Result check = RunOn({"check"});
    EXPECT_EQ(check.status, c.checkStatus) << check.out << check.err;
    Result json = RunOn({"check", "--json"});
    nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["summary"]["exitStatus"], c.checkStatus);
    Result dry = RunOn({"repair", "--dry-run"});
    EXPECT_EQ(dry.status, c.checkStatus) << dry.out << dry.err;
    EXPECT_EQ(ProblemLines(dry.out), ProblemLines(check.out));
    EXPECT_EQ(report["relations"]["problems"].size(), ProblemLines(dry.out).size());
    EXPECT_EQ(report["summary"]["relationProblems"], ProblemLines(dry.out).size());
    EXPECT_EQ(fixture::ReadFileBytes(bbs_.File("USER.SL2")), users);
    EXPECT_EQ(fixture::ReadFileBytes(bbs_.File("ALIAS.SL2")), aliases);
    EXPECT_FALSE(fixture::FileExists(bbs_.File("XREF.LOG")));
    EXPECT_EQ(listing(), before) << "the dry run made no file in the BBS folder";

    Result repair = RunOn({"repair"});
    EXPECT_EQ(repair.status, c.repairStatus) << repair.out << repair.err;
    size_t from = 0;
    for (const std::string& line : c.lines) {
      size_t at = (repair.out + repair.err).find(line, from);
      EXPECT_NE(at, std::string::npos) << line << "\n" << repair.out << repair.err;
      if (at != std::string::npos) from = at;
    }
    // The dry run named exactly the decisions repair made.
    std::vector<std::string> expected;
    for (const std::string& line : ProblemLines(dry.out)) expected.push_back(AsRepaired(line));
    EXPECT_EQ(ProblemLines(repair.out), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string& p =
          report["relations"]["problems"][i]["line"].get_ref<const std::string&>();
      EXPECT_EQ(AsRepaired(p), expected[i]);
    }
    if (c.repairStatus == 4) {
      EXPECT_NE(repair.err.find("nothing written"), std::string::npos) << repair.err;
      EXPECT_EQ(fixture::ReadFileBytes(bbs_.File("USER.SL2")), users);
      EXPECT_EQ(fixture::ReadFileBytes(bbs_.File("ALIAS.SL2")), aliases);
      continue;
    }
    // The log holds the problems between the run's two lines, and is made only
    // when there is something to write.
    std::vector<std::string> logged = LogLines(bbs_.File("XREF.LOG"));
    EXPECT_EQ(ProblemLines(Join(logged)).size(), expected.size());
    if (c.name == std::string("consistent")) {
      EXPECT_FALSE(fixture::FileExists(bbs_.File("XREF.LOG")));
    }
    if (!logged.empty()) {
      EXPECT_EQ(logged.front().substr(20), "X-Ref run begins");
      EXPECT_EQ(logged.back().substr(20, 16), "X-Ref run ends: ");
    }
    // What repair could not mend is all a second check finds.
    Result after = RunOn({"check"});
    EXPECT_EQ(after.status, c.repairStatus & ~1) << after.out;
  }
}

// XREF.LOG is appended to by every run, one CR LF line per problem with the date
// and time first, between the run's start and end lines; a log that cannot be
// written does not stop the repair.
TEST_F(CtlBinaryTest, RepairAppendsToXrefLog) {
  WriteLayout(Bbs({{"ALICE", "BOB"}, {"BOB", ""}, {"CAROL", "CC"}}, {}));
  Result first = RunOn({"repair"});
  // CAROL's alias record is added (1); ALICE's alias stays refused (2).
  EXPECT_EQ(first.status, 3) << first.out << first.err;
  fixture::Bytes bytes = fixture::ReadFileBytes(bbs_.File("XREF.LOG"));
  std::string log(bytes.begin(), bytes.end());
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  Result second = RunOn({"repair"});
  EXPECT_EQ(second.status, 2);
  bytes = fixture::ReadFileBytes(bbs_.File("XREF.LOG"));
  std::string both(bytes.begin(), bytes.end());
  EXPECT_EQ(both.substr(0, log.size()), log);  // appended, never truncated
  std::istringstream lines(both);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 7u) << both;
  for (const std::string& line : all) {
    ASSERT_GE(line.size(), 21u);
    EXPECT_EQ(line.back(), '\r') << line;
    for (size_t at : {4u, 7u}) EXPECT_EQ(line[at], '-') << line;
    for (size_t at : {13u, 16u}) EXPECT_EQ(line[at], ':') << line;
    EXPECT_EQ(line[10], ' ');
  }
  const std::vector<std::string> bodies = {"X-Ref run begins\r",      all[1].substr(20),
                                           all[2].substr(20),         "X-Ref run ends: 2 lines\r",
                                           "X-Ref run begins\r",      all[1].substr(20),
                                           "X-Ref run ends: 1 line\r"};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].substr(20), bodies[i]) << i;
  EXPECT_EQ(all[1].substr(20, 23), "pass 1 user \"ALICE\" #1 ");
  EXPECT_NE(all[2].find(" pass 1 user \"CAROL\" #3 alias \"CC\" #1 repaired ("), std::string::npos);

  // A folder in the log's place: the run goes on and says so.
  std::filesystem::remove(bbs_.File("XREF.LOG"));
  std::filesystem::create_directory(bbs_.File("XREF.LOG"));
  Result blocked = RunOn({"repair"});
  EXPECT_EQ(blocked.status, 2);
  EXPECT_NE(blocked.out.find("pass 1 user \"ALICE\""), std::string::npos) << blocked.out;
  EXPECT_NE(blocked.err.find("XREF.LOG could not be written (DOS error"), std::string::npos)
      << blocked.err;
}

// What a monitor acts on: the unknown word named with the nearest one, every
// error line prefixed, the JSON error object whatever fails, standard output
// that cannot be written, -q.
TEST_F(CtlBinaryTest, MessagesAndStatusesForScripts) {
  WriteLayout(Layout());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {{"frob"}, 64, "tarnwickctl: unknown command 'frob'; did you mean 'find'?\n"},
      {{"chek"}, 64, "tarnwickctl: unknown command 'chek'; did you mean 'check'?\n"},
      {{"--versoin"}, 64, "tarnwickctl: unknown option '--versoin'; did you mean '--version'?\n"},
      {{"check", "--jsno"}, 64, "tarnwickctl: unknown option '--jsno'; did you mean '--json'?\n"},
      {{"check", "-q"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = RunOn(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "");  // -q: nothing on success
    }
  }
  Result help = Run({{"help"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("acknowledge"), std::string::npos);

  // JSON whatever fails: a bad command line, no BBS.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "frob"}, {"--bbs", out_.Path(), "list", "--json"}}) {
    Result r = Run({args});
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schemaVersion"], 1);
    EXPECT_EQ(doc["error"]["exitStatus"], r.status);
    EXPECT_EQ(doc["exitStatus"], r.status);
    EXPECT_NE(r.status, 0);
  }

  // A DOS path on a drive with no mapping: the variable to set is named.
  Result unmapped = Run({{"check"}, out_.Path(), "Q:\\BBS"});
  EXPECT_EQ(unmapped.status, 16);
  EXPECT_NE(unmapped.err.find("set TARNWICK_DRIVE_Q to the folder that stands for it"),
            std::string::npos)
      << unmapped.err;
  // Paths as they are found on the host: the file on disk is user.sl2.
  std::filesystem::rename(bbs_.File("USER.SL2"), bbs_.File("user.sl2"));
  Result found = RunOn({"check"});
  EXPECT_NE(found.out.find("USER.SL2 (" + bbs_.File("user.sl2") + ")"), std::string::npos)
      << found.out;
  std::filesystem::rename(bbs_.File("user.sl2"), bbs_.File("USER.SL2"));

  // A write error on standard output is a failure, not a report delivered.
  Result full = Run({{"--bbs", bbs_.Path(), "check", "--json"}, "", "", "/dev/full"});
  EXPECT_EQ(full.status, 16) << full.err;
  EXPECT_EQ(full.err, "tarnwickctl: standard output cannot be written (No space left on device)\n");
}

// -q on failure shows the findings; a refusal acknowledged no longer raises the
// status, and check lists it as acknowledged.
TEST_F(CtlBinaryTest, AcknowledgedRefusalsNoLongerRaiseTheStatus) {
  WriteLayout(Bbs({{"ALICE", "BOB"}, {"BOB", ""}}, {}));
  Result before = RunOn({"check", "-q"});
  EXPECT_EQ(before.status, 2);
  EXPECT_NE(before.out.find("pass 1 user \"ALICE\" #1 alias \"BOB\" #0 cannot repair"),
            std::string::npos)
      << before.out;
  Result ack = RunOn({"acknowledge"});
  EXPECT_EQ(ack.status, 0) << ack.err;
  EXPECT_EQ(ack.out.substr(0, ack.out.find('\n')),
            "acknowledged: pass 1 user \"ALICE\" alias \"BOB\"");
  Result after = RunOn({"check"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("give the user another alias) (acknowledged)"), std::string::npos);
  EXPECT_EQ(RunOn({"repair"}).status, 0);
  // A new refusal still counts.
  WriteLayout(Bbs({{"ALICE", "BOB"}, {"BOB", ""}, {"CAROL", "ALICE"}}, {}));
  EXPECT_EQ(RunOn({"check"}).status, 2);
  EXPECT_EQ(RunOn({"acknowledge", "--clear"}).status, 0);
  EXPECT_FALSE(fixture::FileExists(bbs_.File("XREF.ACK")));
}

// Another node keeps USER.SL2's header locked: check says, after 2 s, which file
// it waits for, and --timeout ends the wait with status 8 (busy). The node only
// lets go once the check has ended, so no timing decides the outcome.
TEST_F(CtlBinaryTest, WaitLimitEndsTheWaitForAnotherNodesLockAsBusy) {
  fixture::BbsSpec layout = Layout();
  layout.config.nodeCount = 2;
  WriteLayout(layout);
  Pipe locked, release;
  pid_t node = StartHalfUpdate(bbs_.File("USER.SL2"), locked, release);
  ASSERT_TRUE(locked.Receive());
  Result r = RunOn({"--timeout", "3", "check", "--json"});
  release.Send();
  ::waitpid(node, nullptr, 0);
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("tarnwickctl: waiting for " + bbs_.File("USER.SL2") +
                       ": another process holds a lock on it ("),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tarnwickctl: gave up waiting for " + bbs_.File("USER.SL2")),
            std::string::npos)
      << r.err;
  nlohmann::json report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["files"][0]["status"], "unreadable");
  EXPECT_EQ(report["summary"]["status"], "busy");
  EXPECT_EQ(report["exitStatus"], 8);
  // Once the node is done, all is well again.
  EXPECT_EQ(RunOn({"check"}).status, 0);
}

}  // namespace
