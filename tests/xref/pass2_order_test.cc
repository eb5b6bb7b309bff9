// Pass 2's two writes in their safe order: the owner's alias is emptied before the
// alias record that equals a real name is deleted. A run stopped between the two
// leaves a record that the next run deletes; the other order would leave an owner
// naming a real name, which pass 1 finds on every run and can never mend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs/user_files.h"
#include "platform/console.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

using xreftest::Rec;

constexpr int kStopped = 77;

// Ends the process, as a kill would, at its first write to ALIAS.SL2.
class StopAtAliasWrite : public platform::EnvWrapper {
 public:
  StopAtAliasWrite()
      : EnvWrapper(platform::PosixEnv()), alias_(Target()->IdentityOfPath("ALIAS.SL2")) {}
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    StopIfAlias(h);
    return EnvWrapper::Write(h, b, c, d);
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    StopIfAlias(h);
    return EnvWrapper::PositionedWrite(h, b, p, c, d, check);
  }

 private:
  void StopIfAlias(platform::Handle h) {
    if (Target()->IdentityOf(h) == alias_) ::_exit(kStopped);
  }
  platform::FileIdentity alias_;
};

// GINA holds FRANK, which is FRANK's real name: pass 2 empties GINA's alias and
// deletes the record FRANK>GINA; nothing else is wrong.
const std::vector<Rec> kUsers = {{0, true, "GINA", "FRANK"}, {0, true, "FRANK", ""}};
const std::vector<Rec> kAliases = {{0, true, "GINA", "FRANK"}};
constexpr size_t kGinaAliasLength = 268 + 43;  // record 1 of USER.SL2, 240 bytes each

// One X-Ref run in a child process; its problems found (at most 60), or
// kStopped when stop is set and the run reached its first alias write.
int RunInChild(bool stop) {
  return fixture::WaitFor(fixture::Spawn([stop] {
    xreftest::OpenBbs();
    StopAtAliasWrite stopping;
    if (stop) testbbs::SetHost(&stopping);
    platform::HeadlessPushKeys("\r");
    xref::CrossReference(testbbs::Run());
    testbbs::SetHost(nullptr);
    xreftest::CloseBbs();
    return std::min(testbbs::Run().State.ProblemsFound, 60);
  }));
}

TEST(XrefPass2Order, QuiescentRunEmptiesTheOwnerAndFreesTheRecord) {
  fixture::TempDir dir(true);
  xreftest::WriteBbs(dir.Path(), kUsers, kAliases);
  fixture::Bytes users = fixture::ReadFileBytes("USER.SL2");
  ASSERT_EQ(RunInChild(false), 1);
  // The files either order gives: only GINA's alias length changes in USER.SL2,
  // and the record leaves the tree for the free list.
  users[kGinaAliasLength] = 0;
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2"), users);
  xreftest::OpenBbs();
  EXPECT_EQ(xreftest::AliasTreeContents(), std::vector<std::string>{});
  xreftest::CloseBbs();
  EXPECT_EQ(RunInChild(false), 0);
}

TEST(XrefPass2Order, AStopBetweenTheWritesIsMendedByTheNextRun) {
  fixture::TempDir dir(true);
  xreftest::WriteBbs(dir.Path(), kUsers, kAliases);
  ASSERT_EQ(RunInChild(true), kStopped);
  // The owner was written first; the record is still there.
  EXPECT_EQ(fixture::ReadFileBytes("USER.SL2").at(kGinaAliasLength), 0);
  xreftest::OpenBbs();
  EXPECT_EQ(xreftest::AliasTreeContents(), std::vector<std::string>{"FRANK>GINA"});
  xreftest::CloseBbs();

  EXPECT_EQ(RunInChild(false), 1);  // the record is found and deleted
  EXPECT_EQ(RunInChild(false), 0);  // nothing is left to find
  xreftest::OpenBbs();
  EXPECT_EQ(xreftest::AliasTreeContents(), std::vector<std::string>{});
  xreftest::CloseBbs();
}

}  // namespace
