// check and repair beside a node's deletion in flight: a real node process
// deletes an alias in two locked steps, as the BBS's nodes do, and stops between
// them; check or repair takes its first look in that gap. During the settling
// time the node either ends its deletion (the finding was in flight: named so by
// check, never advised for repair, never repaired) or is killed in the gap (the
// finding persists: check advises the repair and repair mends it).
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "ctl/ctl.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"
#include "platform/env.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

using platform::Text;

// The settling time passes while the node is told what to do: it ends its
// deletion, or it is killed. Nothing is timed; the wait itself is not made.
class SettleEnv : public fixture::FastClockEnv {
 public:
  std::function<void()> duringSettle;
  int settles = 0;
  void SleepMilliseconds(uint32_t) override {
    ++settles;
    if (duringSettle) duringSettle();
    duringSettle = nullptr;
  }
};

// As a BBS node does, in this (child) process: alias out of the tree in one
// locked step, between(), then its record freed in another. 0 when both went
// well.
int NodeDeletes(const std::string& aliases, const char* alias,
                const std::function<void()>& between) {
  fixture::FastClockEnv clock;
  testbbs::SetHost(&clock);
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  testbbs::Engine().MultinodeLocking = true;
  datafile::DataFile file;
  datafile::MarkDataFileClosed(testbbs::Engine(), file);
  if (!datafile::OpenDataFile(testbbs::Engine(), file, Text(aliases)).IsOk()) return 10;
  bbs::AliasRecord key;
  key.SetAliasName(Text(alias));
  datafile::RecordNumber removed = 0;
  if (datafile::TreeDelete(file, key.Data(), bbs::CompareAliasNames, &removed) !=
      datafile::DeleteOutcome::Deleted) {
    return 11;
  }
  between();
  static_cast<void>(datafile::FreeRecord(file, removed));
  return datafile::Failed(testbbs::Engine()) ? 2 : 0;
}

struct SettleCase {
  const char* name;
  const char* command;
  bool nodeEnds;  // else killed in the gap
  int status;
  std::vector<std::string> said, notSaid;
};

void PrintTo(const SettleCase& c, std::ostream* out) {
  *out << c.name;
}

class SettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleTest, ActsOnlyOnWhatPersists) {
  const SettleCase& c = GetParam();
  fixture::TempDir dir;
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  fixture::UserSpec neutral;
  neutral.realName = "NEUTRAL";
  neutral.status = 1;  // X-Ref leaves its aliases alone
  layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, neutral};
  layout.aliases = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, {"NEUTRAL", "EXTRA"}};
  fixture::WriteBbs(dir.Path(), layout);
  const std::string aliases = dir.File("ALIAS.SL2");
  const std::string bbs = dir.Path();
  // The fixture leaves a user whose status is not 0 off the tree: one repair
  // links it in, and the BBS is whole before the node starts.
  auto ctl = [&](std::vector<const char*> args, std::ostringstream& out,
                 platform::Env& host = *platform::PosixEnv()) {
    std::ostringstream err;
    args.insert(args.begin(), {"tarnwickctl", "--bbs", bbs.c_str()});
    return ctl::RunCtl(static_cast<int>(args.size()), args.data(), out, err, host);
  };
  {
    std::ostringstream out;
    // Repaired: status 1.
    ASSERT_EQ(ctl({"repair", "--settle", "0"}, out), 1) << out.str();
    std::ostringstream again;
    ASSERT_EQ(ctl({"check", "--settle", "0"}, again), 0) << again.str();
  }

  // The node: the tree removal in one bracket, the freeing in another.
  fixture::Pipe gap, go, done;
  pid_t node = fixture::Spawn([&] {
    const int status = NodeDeletes(aliases, "EXTRA", [&] {
      gap.Send();
      go.Receive();
    });
    done.Send();
    return status;
  });
  ASSERT_TRUE(gap.ReceiveWithin(std::chrono::seconds(60)));

  SettleEnv env;
  env.duringSettle = [&] {
    if (c.nodeEnds) {
      go.Send();
      EXPECT_TRUE(done.ReceiveWithin(std::chrono::seconds(60)));
      EXPECT_EQ(fixture::WaitFor(node), 0);
    } else {
      ::kill(node, SIGKILL);
      EXPECT_EQ(fixture::WaitFor(node), fixture::kSignalled + SIGKILL);
    }
  };
  std::ostringstream out;
  int status = ctl({c.command, "--settle", "5"}, out, env);
  EXPECT_EQ(env.settles, 1) << "one settling time, after a first look that found the orphan";
  if (env.duringSettle) {  // the command never waited: let the node go
    ::kill(node, SIGKILL);
    fixture::WaitFor(node);
  }
  EXPECT_EQ(status, c.status) << out.str();
  for (const std::string& s : c.said) EXPECT_NE(out.str().find(s), std::string::npos) << out.str();
  for (const std::string& s : c.notSaid) {
    EXPECT_EQ(out.str().find(s), std::string::npos) << out.str();
  }
  if (std::string(c.command) == "repair") {
    datafile::FileCheck after = datafile::CheckTreeFileAt(
        testbbs::Engine(), Text(aliases), bbs::CompareAliasNames, bbs::MinAliasRecordSize);
    EXPECT_TRUE(after.Clean()) << (after.findings.empty() ? "" : after.findings.front().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleTest,
    ::testing::Values(SettleCase{"CheckBesideADeletionThatEnds",
                                 "check",
                                 true,
                                 0,
                                 {"ALIAS.SL2: in flight (seen in one look only): orphan:"},
                                 {"tarnwickctl repair can mend this"}},
                      SettleCase{"CheckBesideANodeKilledInTheGap",
                                 "check",
                                 false,
                                 1,
                                 {"orphan:", "tarnwickctl repair can mend this"},
                                 {"in flight"}},
                      SettleCase{"RepairBesideADeletionThatEnds",
                                 "repair",
                                 true,
                                 0,
                                 {"0 problems"},
                                 {"back into the tree", "on the free list", "node count"}},
                      SettleCase{"RepairBesideANodeKilledInTheGap",
                                 "repair",
                                 false,
                                 1,
                                 {"ALIAS.SL2: linked record"},
                                 {"in flight"}}),
    [](const ::testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// The first open of USER.SL2 for writing runs hook once: the moment between
// repair's first look and the repair itself.
class BetweenLooksEnv : public fixture::FastClockEnv {
 public:
  std::function<void()> hook;
  uint16_t Open(const std::string& dosPath, platform::Access access,
                platform::Handle* handle) override {
    if (access == platform::Access::ReadWrite && dosPath.ends_with("USER.SL2") && hook) {
      auto run = std::move(hook);
      hook = nullptr;
      run();
    }
    return FastClockEnv::Open(dosPath, access, handle);
  }
};

// A first look that finds nothing to mend: a problem another node makes after
// it (here a whole deletion of ALICE's alias record, by a real process) is not
// mended by this run, and the next check finds it.
TEST(SettleCleanTest, RepairAfterACleanFirstLookMendsNothingThatAppearsSince) {
  fixture::TempDir dir;
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
  layout.aliases = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
  fixture::WriteBbs(dir.Path(), layout);
  const std::string aliases = dir.File("ALIAS.SL2");
  const std::string bbs = dir.Path();
  auto ctl = [&](std::vector<const char*> args, std::ostringstream& out, platform::Env& host) {
    std::ostringstream err;
    args.insert(args.begin(), {"tarnwickctl", "--bbs", bbs.c_str()});
    return ctl::RunCtl(static_cast<int>(args.size()), args.data(), out, err, host);
  };
  BetweenLooksEnv env;
  int nodeStatus = -1;
  env.hook = [&] {
    pid_t node = fixture::Spawn([&] { return NodeDeletes(aliases, "WONDER", [] {}); });
    nodeStatus = fixture::WaitFor(node);
  };
  std::ostringstream out;
  EXPECT_EQ(ctl({"repair", "--settle", "5"}, out, env), 0) << out.str();
  EXPECT_EQ(nodeStatus, 0) << "the node's deletion ran between the looks";
  std::ostringstream again;
  EXPECT_EQ(ctl({"check", "--settle", "0"}, again, *platform::PosixEnv()), 1) << again.str();
  EXPECT_NE(again.str().find("WONDER"), std::string::npos) << again.str();
}

}  // namespace
