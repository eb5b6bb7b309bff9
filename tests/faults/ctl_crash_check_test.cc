// Crash results seen from outside: an alias insertion that grows ALIAS.SL2 is
// stopped at each of its writes, the file left behind is copied into a small BBS
// folder, and the built tarnwickctl check must end with the status the damage
// calls for (0 sound, 1 only lost records or a wrong count, 2 tree damage) and
// name every finding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/engine_test_support.h"
#include "faults/crashing_env.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using faults::CrashingEnv;
using faults::kKilled;
using faults::Tear;

// Exit codes of the inserting child besides kKilled.
constexpr int kNotOpened = 10, kNotInserted = 11;

// Inserts alias BEA of BEATRICE into ALIAS.SL2 in the current folder as a node
// would, stopping at the stopAt-th write (0: none).
int InsertAlias(int stopAt, fixture::Pipe* writes) {
  testbbs::Engine().MultinodeLocking = true;
  CrashingEnv crashing(stopAt, Tear::Before);
  testbbs::SetHost(&crashing);
  DataFile file;
  MarkDataFileClosed(testbbs::Engine(), file);
  if (!OpenDataFile(testbbs::Engine(), file, platform::Text("ALIAS.SL2")).IsOk()) return kNotOpened;
  bbs::AliasRecord record;
  record.SetRealName(platform::Text("BEATRICE"));
  record.SetAliasName(platform::Text("BEA"));
  RecordNumber inserted = -1;
  static_cast<void>(TreeInsert(file, record.Data(), bbs::CompareAliasNames, 0, inserted));
  CloseDataFile(file);
  if (writes != nullptr) writes->Send(static_cast<char>(crashing.Writes()));
  return inserted > 0 ? 0 : kNotInserted;
}

struct CtlResult {
  int status = -1;
  std::string out;
};

// tarnwickctl --bbs folder check, its output caught in a file of outDir.
CtlResult RunCheck(const std::string& folder, const std::string& outDir) {
  const std::string outFile = outDir + "/check.out";
  pid_t pid = fixture::Spawn([&] {
    if (!std::freopen(outFile.c_str(), "w", stdout)) return 121;
    std::vector<std::string> args = {TARNWICKCTL_BINARY, "--bbs", folder, "check"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 123;
  });
  CtlResult r;
  r.status = fixture::WaitFor(pid);
  fixture::Bytes out = fixture::ReadFileBytes(outFile);
  r.out.assign(out.begin(), out.end());
  return r;
}

class CtlCrashCheckTest : public EngineTest {};

TEST_F(CtlCrashCheckTest, CheckExitStatusFollowsTheDamageOfEachCrashPoint) {
  fixture::BbsSpec layout;
  for (const char* name : {"MAX", "FAY", "TOM", "CY", "HAL", "RAY", "WES", "AL", "GUS"}) {
    layout.users.push_back({std::string(name) + "SON", name});
    layout.aliases.push_back({std::string(name) + "SON", name});
  }
  fixture::TempDir folder, out;
  fixture::WriteBbs(folder.Path(), layout);
  // No free record: the insertion grows the file.
  const fixture::Bytes original = fixture::ReadFileBytes(folder.File("ALIAS.SL2"));

  fixture::WriteFileBytes(dir_.File("ALIAS.SL2"), original);
  fixture::Pipe count;
  ASSERT_EQ(fixture::WaitFor(fixture::Spawn([&] { return InsertAlias(0, &count); })), 0);
  char c = 0;
  ASSERT_TRUE(count.ReceiveWithin(std::chrono::seconds(0), &c));
  const int writes = static_cast<unsigned char>(c);
  ASSERT_GT(writes, 0);

  std::set<int> statuses;
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("crash at write " + std::to_string(k));
    fixture::WriteFileBytes(dir_.File("ALIAS.SL2"), original);
    ASSERT_EQ(fixture::WaitFor(fixture::Spawn([&] { return InsertAlias(k, nullptr); })), kKilled);
    fixture::WriteFileBytes(folder.File("ALIAS.SL2"), FileBytes("ALIAS.SL2"));
    const fixture::FileCheck check = fixture::CheckFileAt(
        folder.File("ALIAS.SL2"), bbs::CompareAliasNames, bbs::AliasNameOffset);
    const int expected = check.Valid() ? 0 : (check.found.AllocationOnly() ? 1 : 2);
    const CtlResult r = RunCheck(folder.Path(), out.Path());
    EXPECT_EQ(r.status, expected) << r.out;
    for (const std::string& fault : check.faults) {
      EXPECT_NE(r.out.find(fault), std::string::npos) << fault << " not in\n" << r.out;
    }
    statuses.insert(r.status);
  }
  // An insertion writes its new record before the link to it, so a stop leaves
  // the old tree, the new one or records lost to both lists, never a damaged
  // tree: check says 0 or 1 (its status 2 is exercised by the tests of check).
  EXPECT_EQ(statuses, std::set<int>({0, 1}));
}

}  // namespace
}  // namespace datafile::testing
