// FindAlias beside a real second process inside an update of ALIAS.SL2: the
// node holds the header lock and shows a passing state (a record not linked
// yet), either before the lookup starts or after its lock probe, while the walk
// reads the records in place from the mapping. The lookup must wait the update
// out and search again, and so find the record the node puts back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "bbs_test_env.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"

namespace {

using platform::Text;

// The program's own reads in place: the wrapper hands out the mapping, and runs
// beforeView once as the first walk takes it (after the walk's lock probe).
class InPlaceEnv : public fixture::FastClockEnv {
 public:
  std::function<void()> beforeView;
  int views = 0;
  platform::MappedView ViewMapping(platform::Handle h) override {
    ++views;
    if (beforeView) {
      std::function<void()> step = std::move(beforeView);
      beforeView = nullptr;
      step();
    }
    return Target()->ViewMapping(h);
  }
};

// The step run at the start of every wait of the engine.
std::function<void()>* gOnWait = nullptr;
void RunOnWait() {
  if (gOnWait != nullptr && *gOnWait) (*gOnWait)();
}

// Tree in record order: M (1) at the root, F (2) and T (3) under it, C (4)
// under F.
constexpr bbs::RecordNumber kF = 2, kC = 4;

struct LiveCase {
  const char* name;
  bool lockedBeforeTheProbe;  // otherwise the node locks between probe and walk
};

class FindLiveTest : public bbstest::BbsTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(FindLiveTest, LookupWaitsOutTheNodesUpdateAndFindsTheRecord) {
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  layout.users = {{"MARY", "M"}, {"FRED", "F"}, {"TOM", "T"}, {"CARL", "C"}};
  layout.aliases = {{"MARY", "M"}, {"FRED", "F"}, {"TOM", "T"}, {"CARL", "C"}};
  fixture::WriteBbs(Dir(), layout);

  // The node: on 'L' it takes the header lock and unlinks C from F ('S'); on
  // 'H' it links C back and lets the lock go ('D').
  fixture::Pipe toNode, fromNode;
  pid_t node = fixture::Spawn([&]() -> int {
    fixture::FastClockEnv env;
    testbbs::SetHost(&env);
    platform::ResetExitChain();
    if (testbbs::OpenInstallation() != bbs::OpenResult::Opened) return 10;
    datafile::DataFile& aliases = testbbs::Installed().Files.AliasFile;
    if (!toNode.Receive()) return 11;
    if (!datafile::BeginUpdate(aliases, 0).IsOk()) return 12;
    bbs::AliasRecord f;
    if (!bbs::ReadAlias(testbbs::Installed(), kF, f).IsOk()) return 13;
    if (datafile::LeftLink(f.Data()) != kC) return 14;
    datafile::SetLeftLink(f.Data(), 0);
    if (!bbs::WriteAlias(testbbs::Installed(), kF, f).IsOk()) return 15;
    fromNode.Send('S');
    if (!toNode.Receive()) return 16;
    datafile::SetLeftLink(f.Data(), kC);
    if (!bbs::WriteAlias(testbbs::Installed(), kF, f).IsOk()) return 17;
    if (!datafile::EndUpdate(aliases).IsOk()) return 18;
    fromNode.Send('D');
    return 0;
  });

  InPlaceEnv env;
  testbbs::SetHost(&env);
  ASSERT_EQ(testbbs::OpenInstallation(), bbs::OpenResult::Opened);
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  ASSERT_TRUE(testbbs::Engine().MultinodeLocking);
  auto lockAndUnlink = [&] {
    toNode.Send('L');
    char c = 0;
    ASSERT_TRUE(fromNode.ReceiveWithin(std::chrono::seconds(60), &c));
    ASSERT_EQ(c, 'S');
  };
  int waits = 0;
  std::function<void()> onWait = [&] {
    if (waits++ > 0) return;
    toNode.Send('H');
    char c = 0;
    ASSERT_TRUE(fromNode.ReceiveWithin(std::chrono::seconds(60), &c));
    ASSERT_EQ(c, 'D');
  };
  gOnWait = &onWait;
  platform::SetBeforeWaitStep(RunOnWait);
  if (GetParam().lockedBeforeTheProbe) {
    lockAndUnlink();
  } else {
    env.beforeView = lockAndUnlink;
  }

  bbs::AliasRecord found;
  bbs::RecordNumber n = 0;
  EXPECT_TRUE(bbs::FindAlias(testbbs::Installed(), Text("C"), found, n).IsOk());
  platform::SetBeforeWaitStep(nullptr);
  gOnWait = nullptr;

  // A lookup that did not wait leaves the node in its update: it is let go.
  if (waits == 0) toNode.Send('H');

  EXPECT_EQ(n, kC);
  EXPECT_EQ(found.AliasName(), Text("C"));
  EXPECT_EQ(found.RealName(), Text("CARL"));
  EXPECT_EQ(waits, 1);      // the miss was waited out once
  EXPECT_GE(env.views, 2);  // both walks read in place
  EXPECT_FALSE(datafile::Failed(testbbs::Engine()));
  EXPECT_EQ(fixture::WaitFor(node), 0);
  bbs::CloseInstallation(testbbs::Installed());
  testbbs::SetHost(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindLiveTest,
                         ::testing::Values(LiveCase{"LockedBeforeTheProbe", true},
                                           LiveCase{"LockedBetweenProbeAndWalk", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
