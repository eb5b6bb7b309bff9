// Every crash point of every command that writes, killed as the world kills a
// node: each command runs whole in a child process (the screen's Add, Change
// and Delete on the headless console, an X-Ref run, tarnwickctl repair) that
// dies of SIGKILL at its k-th host write, before it or after only a prefix of
// it, for every k. The built tarnwickctl repair then runs on what is left, and
// tarnwickctl check must find both files and their relations sound, holding
// every user and alias as before the command or as after it (the one in flight
// in its old or its new form). No crash point may leave damage that only a
// backup could mend. A rebuild (which starts from damage) killed part-way is
// mended by running it again. A table of the outcomes is printed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "ctl/ctl.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"
#include "faults/crashing_env.h"
#include "platform/console.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "xref/xref.h"
#include "xref/xref_bbs.h"

namespace {

using faults::CrashingEnv;
using faults::kKilled;
using faults::kTears;
using faults::Tear;
using xreftest::Rec;

// A BBS of more than one node: every command and tarnwickctl lock as nodes do.
fixture::ConfigSpec Multinode() {
  fixture::ConfigSpec config;
  config.nodeCount = 2;
  return config;
}

// Aliases M F T C H R W A G J I, linked in that order: M's left subtree
// F(C(A), H(G, J(I))), right subtree T(R, W), so every shape of deletion has a
// record in it. Each is held by the user of that name followed by "SON"; JOHN
// DOE has none. numbers gives the record number of each alias (empty: 1, 2, ...
// in that order); with 100-byte records a read brings the next 9 into the cache.
const char* const kTreeAliases[] = {"M", "F", "T", "C", "H", "R", "W", "A", "G", "J", "I"};

// With circle, I's left link leads back to the root: damage in shape.
void WriteAliasTree(const std::string& dir, const std::vector<int32_t>& numbers,
                    bool circle = false) {
  fixture::BbsSpec layout;
  layout.config = Multinode();
  const size_t count = std::size(kTreeAliases);
  layout.aliases.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string alias = kTreeAliases[i];
    layout.users.push_back({alias + "SON", alias});
    size_t at = numbers.empty() ? i : static_cast<size_t>(numbers[i] - 1);
    layout.aliases[at] = {alias + "SON", alias};
  }
  layout.users.push_back({"JOHN DOE", ""});
  fixture::WriteBbs(dir, layout);
  if (numbers.empty() && !circle) return;
  fixture::TreeFile aliases = fixture::AliasTree(layout);
  if (!numbers.empty()) aliases.LinkTree(numbers, bbs::AliasNameOffset);
  if (circle) datafile::SetLeftLink(aliases.Record(11).data(), 1);
  aliases.Write(dir + "/ALIAS.SL2");
}

// The BBS of the X-Ref runs: one repair of every kind (an alias record added,
// one equal to a real name deleted and its owner's field emptied, a second
// alias of a user deleted, an ownerless one deleted). For tarnwickctl repair
// the alias file has lost records too: one still in use, one marked free, and
// a node count one too high.
void WriteXrefBbs(const std::string& dir, bool lostRecords) {
  const std::vector<Rec> users = {
      {0, true, "GINA", "FRANK"},  // FRANK is a real name: its alias record goes
      {0, true, "ALICE", "ALLY"},
      {0, true, "BOB", "BOBBY"},  // BOBBY has no record: one is added
      {0, true, "FRANK", ""},
  };
  std::vector<Rec> aliases = {
      {0, true, "ALICE", "ALLY"},  {0, true, "ALICE", "AL2"},     // AL2 is not ALICE's
      {0, true, "GINA", "FRANK"},  {0, true, "NOBODY", "GHOST"},  // GHOST has no owner
      {255, false, "OLD", "GONE"},
  };
  if (lostRecords) aliases.push_back({0, false, "ALICE", "AL3"});
  xreftest::WriteBbs(dir, users, aliases, Multinode());
  if (!lostRecords) return;
  fixture::TreeFile tree = xreftest::MakeTree(aliases, false);
  int32_t freed = tree.AddRecord();
  tree.Record(freed)[0] = datafile::kFreeStatus;
  ++tree.nodeCount;
  tree.Write(dir + "/ALIAS.SL2");
}

enum class Run { Screen, Xref, Repair, Rebuild };

struct Scenario {
  const char* name;
  Run run;
  void (*command)(bbs::Installation&);  // Run::Screen: the menu command
  const char* keys;                     // Run::Screen: what the operator types
  std::vector<int32_t> numbers = {};
};

const Scenario kScenarios[] = {
    {"Add", Run::Screen, commands::AddAliasCommand, "john doe\rjd\r "},
    {"Change (the root's alias moves)", Run::Screen, commands::ChangeAliasCommand, "mson\r\bz\r "},
    {"Delete a leaf", Run::Screen, commands::DeleteAliasCommand, "w\ry"},
    {"Delete a record with one child", Run::Screen, commands::DeleteAliasCommand, "c\ry"},
    {"Delete, predecessor the left child", Run::Screen, commands::DeleteAliasCommand, "t\ry"},
    {"Delete the root, predecessor deeper", Run::Screen, commands::DeleteAliasCommand, "m\ry"},
    // The predecessor G is read with the root and its new parent F later, so G
    // (adopting H's right subtree) sits in the cache ahead of F.
    {"Delete, predecessor read ahead of the parent",
     Run::Screen,
     commands::DeleteAliasCommand,
     "h\ry",
     {1, 11, 3, 4, 5, 6, 7, 8, 2, 9, 10}},
    // The predecessor J is read with the root and its parent H later.
    {"Delete the root, predecessor read ahead",
     Run::Screen,
     commands::DeleteAliasCommand,
     "m\ry",
     {1, 3, 4, 5, 11, 6, 7, 8, 9, 2, 10}},
    {"X-Ref (every kind of repair)", Run::Xref, nullptr, ""},
    {"tarnwickctl repair (lost records too)", Run::Repair, nullptr, ""},
    // Its file starts damaged; what is left is mended by running it again.
    {"tarnwickctl repair --rebuild (a circle)", Run::Rebuild, nullptr, ""},
};

// The tarnwickctl command that mends what a kill of s left.
std::vector<std::string> Mend(const Scenario& s) {
  if (s.run == Run::Rebuild) return {"repair", "--rebuild"};
  return {"repair"};
}

void WriteStart(const Scenario& s, const std::string& dir) {
  if (s.run == Run::Screen || s.run == Run::Rebuild) {
    WriteAliasTree(dir, s.numbers, s.run == Run::Rebuild);
  } else {
    WriteXrefBbs(dir, s.run == Run::Repair);
  }
}

// tarnwickctl in this process (a forked child), its output dropped.
int Ctl(platform::Env& host, std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwickctl");
  // No node runs beside these runs: nothing is in flight, no settling time.
  if (std::find(args.begin(), args.end(), "repair") != args.end()) {
    args.insert(args.end(), {"--settle", "0"});
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  return ctl::RunCtl(static_cast<int>(argv.size()), argv.data(), out, err, host);
}

// Runs s in the current folder, killed at its stopAt-th write (0: none);
// 0 when it ran to its end.
int RunScenario(const Scenario& s, const std::string& dir, int stopAt, Tear tear,
                fixture::Pipe* writes) {
  CrashingEnv crashing(stopAt, tear);
  if (s.run == Run::Repair || s.run == Run::Rebuild) {
    std::vector<std::string> args = Mend(s);
    args.insert(args.begin(), {"--bbs", dir});
    int status = Ctl(crashing, args);
    if (writes != nullptr) writes->Send(static_cast<char>(crashing.Writes()));
    return status & ~ctl::kExitProblems;  // what it repaired is its end too
  }
  xreftest::OpenBbs();
  testbbs::SetHost(&crashing);
  if (s.run == Run::Screen) {
    platform::HeadlessPushKeys(s.keys);
    s.command(testbbs::Installed());
  } else {
    platform::HeadlessPushKeys(" ");
    xref::CrossReferenceCommand(testbbs::Installed());
  }
  xreftest::CloseBbs();
  if (writes != nullptr) writes->Send(static_cast<char>(crashing.Writes()));
  return 0;
}

// The built tarnwickctl on the BBS in dir; its exit status.
int CtlBinary(const std::string& dir, const std::vector<std::string>& command) {
  return fixture::WaitFor(fixture::Spawn([&] {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
      return 121;
    }
    std::vector<std::string> args = {TARNWICKCTL_BINARY, "--bbs", dir};
    args.insert(args.end(), command.begin(), command.end());
    // No node runs beside these runs: nothing is in flight, no settling time.
    if (std::find(args.begin(), args.end(), "repair") != args.end()) {
      args.insert(args.end(), {"--settle", "0"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 123;
  }));
}

// Both files as the checker finds them: 0 sound, 1 only lost records or a node
// count (repair mends them), 2 damaged; and every user and alias in the trees.
struct Judged {
  int status = 0;
  std::vector<std::string> contents;  // "user REAL>ALIAS", "alias ALIAS>OWNER"
};

Judged Judge(const std::string& dir) {
  std::vector<platform::ByteImage> images;
  std::vector<datafile::FileCheck> checks =
      xref::CheckFilesAt(testbbs::Engine(), platform::Text(dir + "/USER.SL2"),
                         platform::Text(dir + "/ALIAS.SL2"), &images);
  Judged judged;
  for (size_t f = 0; f < 2; ++f) {
    const datafile::FileCheck& c = checks[f];
    judged.status = std::max(judged.status, c.Clean() ? 0 : (c.AllocationOnly() ? 1 : 2));
    if (judged.status == 2) continue;
    for (datafile::RecordNumber n : c.inOrder) {
      const uint8_t* at =
          images[f].data() + c.firstRecordOffset + static_cast<size_t>(n - 1) * c.recordSize;
      if (f == 0) {
        bbs::UserRecord u;
        std::copy_n(at, c.recordSize, u.bytes.begin());
        judged.contents.push_back("user " + u.RealName().Str() + ">" + u.AliasName().Str());
      } else {
        bbs::AliasRecord a;
        std::copy_n(at, c.recordSize, a.bytes.begin());
        judged.contents.push_back("alias " + a.AliasName().Str() + ">" + a.RealName().Str());
      }
    }
  }
  return judged;
}

// Outcome counts of one command over all its crash points.
struct Row {
  std::string name;
  int writes = 0;
  int points = 0;
  int leftSound = 0, leftMendable = 0, leftDamaged = 0;
  int oldForm = 0, newForm = 0, lost = 0;
};

void PrintTable(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "\nKills at every host write (before it, after half of it, after all but its last "
         "byte), then tarnwickctl repair\n";
  out << std::left << std::setw(46) << "command" << std::right << std::setw(7) << "writes"
      << std::setw(7) << "kills" << std::setw(7) << "sound" << std::setw(9) << "mendable"
      << std::setw(9) << "damaged" << std::setw(6) << "old" << std::setw(6) << "new" << std::setw(6)
      << "lost"
      << "\n";
  for (const Row& r : rows) {
    out << std::left << std::setw(46) << r.name << std::right << std::setw(7) << r.writes
        << std::setw(7) << r.points << std::setw(7) << r.leftSound << std::setw(9) << r.leftMendable
        << std::setw(9) << r.leftDamaged << std::setw(6) << r.oldForm << std::setw(6) << r.newForm
        << std::setw(6) << r.lost << "\n";
  }
  std::cout << out.str() << std::flush;
}

class CommandCrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::InitConsole(platform::ConsoleBackend::Headless); }

  fixture::TempDir dir_{true};
};

TEST_F(CommandCrashPointTest, EveryKillOfEveryCommandIsMendedWithNothingLost) {
  const std::string dir = dir_.Path();
  std::vector<Row> rows;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    WriteStart(s, dir);
    const fixture::Bytes users = fixture::ReadFileBytes(dir + "/USER.SL2");
    const fixture::Bytes aliases = fixture::ReadFileBytes(dir + "/ALIAS.SL2");
    auto restore = [&] {
      fixture::WriteFileBytes(dir + "/USER.SL2", users);
      fixture::WriteFileBytes(dir + "/ALIAS.SL2", aliases);
    };
    // The two forms the BBS may end in: as repair leaves the start, and as it
    // leaves the command's own end. Repaired (1) or nothing to repair (0).
    ASSERT_EQ(CtlBinary(dir, Mend(s)) & ~ctl::kExitProblems, ctl::kExitOk);
    const Judged before = Judge(dir);
    ASSERT_EQ(before.status, 0);
    restore();
    fixture::Pipe count;
    ASSERT_EQ(fixture::WaitFor(
                  fixture::Spawn([&] { return RunScenario(s, dir, 0, Tear::Before, &count); })),
              0);
    char c = 0;
    ASSERT_TRUE(count.ReceiveWithin(std::chrono::seconds(0), &c));
    Row row{s.name, static_cast<unsigned char>(c)};
    ASSERT_GT(row.writes, 0);
    ASSERT_EQ(CtlBinary(dir, Mend(s)) & ~ctl::kExitProblems, ctl::kExitOk);
    const Judged after = Judge(dir);
    ASSERT_EQ(after.status, 0);

    for (Tear tear : kTears) {
      for (int k = 1; k <= row.writes; ++k) {
        SCOPED_TRACE("killed at write " + std::to_string(k) + ", " + faults::TearName(tear));
        restore();
        ASSERT_EQ(
            fixture::WaitFor(fixture::Spawn([&] { return RunScenario(s, dir, k, tear, nullptr); })),
            kKilled);
        ++row.points;
        const int left = Judge(dir).status;
        ++(left == 0 ? row.leftSound : (left == 1 ? row.leftMendable : row.leftDamaged));
        if (s.run != Run::Rebuild) {
          EXPECT_LT(left, 2) << "a kill left damage beyond what repair mends";
        }
        std::vector<std::string> mend = Mend(s);
        mend.insert(mend.begin(), {"--bbs", dir});
        // Mended (1) or nothing left to mend (0); never refused, damaged or busy.
        EXPECT_EQ(Ctl(*platform::PosixEnv(), mend) & ~ctl::kExitProblems, ctl::kExitOk);
        // Sound files holding what the start or the end held: their relations
        // are as sound as there.
        const Judged mended = Judge(dir);
        EXPECT_EQ(mended.status, 0);
        if (mended.contents == before.contents) {
          ++row.oldForm;
        } else if (mended.contents == after.contents) {
          ++row.newForm;
        } else {
          ++row.lost;
          ADD_FAILURE() << "neither the old nor the new form: "
                        << ::testing::PrintToString(mended.contents);
        }
      }
    }
    rows.push_back(row);
  }
  PrintTable(rows);
}

}  // namespace
