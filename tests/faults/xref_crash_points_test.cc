// Every crash point of an X-Ref run that makes each kind of repair on a small BBS
// (an alias record added, one equal to a real name deleted and its owner's field
// emptied, a second alias of a user deleted, an ownerless one deleted). After a
// crash at the k-th write each file must be a valid tree or show damage the
// tree checker names; when both are valid, X-Ref run again must end well
// and leave both valid. What X-Ref then still finds is printed, not asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbs/user_files.h"
#include "datafile/shared_file.h"
#include "faults/crashing_env.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"
#include "xref/xref.h"
#include "xref/xref_bbs.h"

namespace {

using faults::CrashingEnv;
using faults::kKilled;
using faults::Tear;
using faults::TearName;
using xreftest::Rec;

const std::vector<Rec> kUsers = {
    {0, true, "GINA", "FRANK"},  // FRANK is a real name: its alias record goes
    {0, true, "ALICE", "ALLY"},
    {0, true, "BOB", "BOBBY"},  // BOBBY has no record: one is added
    {0, true, "FRANK", ""},
};
const std::vector<Rec> kAliases = {
    {0, true, "ALICE", "ALLY"},  {0, true, "ALICE", "AL2"},     // AL2 is not ALICE's
    {0, true, "GINA", "FRANK"},  {0, true, "NOBODY", "GHOST"},  // GHOST has no owner
    {255, false, "OLD", "GONE"},
};
const std::vector<std::string> kRepairedAliases = {"ALLY", "BOBBY"};

// Exit codes of an X-Ref child besides kKilled: the files did not open.
constexpr int kNotOpened = 10;

// One X-Ref run over the BBS in the current folder, the files opened as the
// shell opens them and multinode locking on; stopAt 0 lets every write through.
// Ends with the number of problems found (at most 60), or kKilled at the crash.
int XrefRun(int stopAt, Tear tear, fixture::Pipe* writes) {
  xreftest::OpenBbs();
  if (!testbbs::Installed().Files.UserFile.isOpen || !testbbs::Installed().Files.AliasFile.isOpen)
    return kNotOpened;
  testbbs::Engine().MultinodeLocking = true;
  CrashingEnv crashing(stopAt, tear);
  testbbs::SetHost(&crashing);
  platform::HeadlessPushKeys(" ");
  xref::CrossReference(testbbs::Run());
  xreftest::CloseBbs();
  if (writes != nullptr) writes->Send(static_cast<char>(crashing.Writes()));
  return std::min(testbbs::Run().State.ProblemsFound, 60);
}

class XrefCrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  // Both files as the checker sees them, after making sure no lock outlived
  // the run; "" when both are valid, else "alias:orphan user:..." and so on.
  std::string Damage(std::vector<std::string>* aliasKeys) {
    std::string kinds;
    struct File {
      const char* name;
      datafile::CompareFunc compare;
      size_t keyOffset;
    };
    for (const File& f : {File{"USER.SL2", bbs::CompareUserNames, 17},
                          File{"ALIAS.SL2", bbs::CompareAliasNames, 43}}) {
      datafile::DataFile file;
      datafile::MarkDataFileClosed(testbbs::Engine(), file);
      EXPECT_TRUE(datafile::OpenDataFile(testbbs::Engine(), file, platform::Text(f.name)).IsOk());
      EXPECT_EQ(testbbs::Host().Lock(file.file.handle, false, 0, 12), 0)
          << "the lock on " << f.name << " outlived the run";
      testbbs::Host().Lock(file.file.handle, true, 0, 12);
      fixture::FileCheck check = fixture::CheckFile(file, f.compare, f.keyOffset);
      datafile::CloseDataFile(file);
      for (const std::string& kind : check.kinds) {
        kinds += (kinds.empty() ? "" : " ") + std::string(f.name).substr(0, 1) + ":" + kind;
      }
      if (f.keyOffset == 43) *aliasKeys = check.keys;
    }
    return kinds;
  }

  fixture::TempDir dir_{true};
};

TEST_F(XrefCrashPointTest, EveryWriteOfARepairingRunLeavesValidOrReportedFiles) {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  xreftest::WriteBbs(dir_.Path(), kUsers, kAliases);
  const fixture::Bytes users = fixture::ReadFileBytes("USER.SL2");
  const fixture::Bytes aliases = fixture::ReadFileBytes("ALIAS.SL2");
  auto restore = [&]() {
    fixture::WriteFileBytes(dir_.File("USER.SL2"), users);
    fixture::WriteFileBytes(dir_.File("ALIAS.SL2"), aliases);
  };

  fixture::Pipe count;
  // Found: BOBBY's missing record, FRANK, GHOST (pass 3 deletes AL2 uncounted).
  ASSERT_EQ(fixture::WaitFor(fixture::Spawn([&] { return XrefRun(0, Tear::Before, &count); })), 3);
  char c = 0;
  ASSERT_TRUE(count.ReceiveWithin(std::chrono::seconds(0), &c));
  const int writes = static_cast<unsigned char>(c);
  std::vector<std::string> keys;
  ASSERT_EQ(Damage(&keys), "");
  ASSERT_EQ(keys, kRepairedAliases);

  std::map<std::string, std::map<int, int>> table;
  std::ostringstream lines;
  lines << "X-Ref repairing run: " << writes << " writes\n";
  for (Tear tear : {Tear::Before, Tear::Half}) {
    lines << "  " << TearName(tear) << ":";
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE("crash at write " + std::to_string(k) + ", " + TearName(tear));
      restore();
      ASSERT_EQ(fixture::WaitFor(fixture::Spawn([&] { return XrefRun(k, tear, nullptr); })),
                kKilled);
      std::string result = Damage(&keys);
      if (result.empty()) {
        // Valid trees: X-Ref must run on them, and end with valid trees again.
        int found = fixture::WaitFor(fixture::Spawn([&] { return XrefRun(0, tear, nullptr); }));
        EXPECT_LE(found, 60) << "X-Ref did not end well on what the crash left";
        EXPECT_EQ(Damage(&keys), "");
        int left = fixture::WaitFor(fixture::Spawn([&] { return XrefRun(0, tear, nullptr); }));
        result = "valid, then found " + std::to_string(found);
        if (left != 0) result += ", unmended " + std::to_string(left);
        if (keys != kRepairedAliases) result += ", other aliases";
      }
      ++table[result][k];
      lines << " " << k << "=" << result << ";";
    }
    lines << "\n";
  }
  lines << "Results by k:\n";
  for (const auto& [result, byK] : table) {
    lines << "  " << result << ": k";
    for (const auto& [k, n] : byK) lines << " " << k << (n > 1 ? "x" + std::to_string(n) : "");
    lines << "\n";
  }
  std::cout << lines.str() << std::flush;
}

}  // namespace
