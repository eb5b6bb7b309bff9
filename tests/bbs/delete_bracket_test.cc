// A deletion seen from another process: every time the deleting node lets the
// alias file's header lock go, a second process takes the lock, reads the whole
// file and checks it. Between the unlinking and the freeing there must be no
// such moment, or the other node would find the record on neither list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "bbs_test_env.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"

namespace {

using platform::Text;

// Stops the node after each release of a header lock until the observer has
// looked at the file.
class PausingUnlockEnv : public fixture::FastClockEnv {
 public:
  PausingUnlockEnv(fixture::Pipe& unlocked, fixture::Pipe& resume)
      : unlocked_(unlocked), resume_(resume) {}
  uint16_t Lock(platform::Handle handle, bool unlock, uint32_t offset, uint32_t length) override {
    uint16_t code = FastClockEnv::Lock(handle, unlock, offset, length);
    if (unlock && code == 0) {
      unlocked_.Send('U');
      resume_.Receive();
    }
    return code;
  }

 private:
  fixture::Pipe& unlocked_;
  fixture::Pipe& resume_;
};

class DeleteBracketTest : public bbstest::BbsTest {};

TEST_F(DeleteBracketTest, NoOtherProcessSeesADeletionHalfDone) {
  // Cases: a leaf, a record with one child, one with two children (the root).
  // Tree in record order: M at the root, F and T under it, C under F.
  const std::vector<std::string> cases{"C", "F", "M"};
  for (const std::string& alias : cases) {
    SCOPED_TRACE("deleting " + alias);
    fixture::BbsSpec layout;
    layout.config.nodeCount = 2;
    layout.users = {{"MARY", "M"}, {"FRED", "F"}, {"TOM", "T"}, {"CARL", "C"}};
    layout.aliases = {{"MARY", "M"}, {"FRED", "F"}, {"TOM", "T"}, {"CARL", "C"}};
    fixture::WriteBbs(Dir(), layout);

    fixture::Pipe unlocked, resume;
    pid_t node = fixture::Spawn([&]() -> int {
      PausingUnlockEnv env(unlocked, resume);
      testbbs::SetHost(&env);
      platform::ResetExitChain();
      if (testbbs::OpenInstallation() != bbs::OpenResult::Opened) return 10;
      testbbs::Engine().WaitMethod = platform::WaitTickCounter;
      if (!testbbs::Engine().MultinodeLocking) return 11;
      if (bbs::DeleteAlias(testbbs::Installed(), Text(alias)) != datafile::DeleteOutcome::Deleted) {
        return 12;
      }
      unlocked.Send('E');
      return datafile::Failed(testbbs::Engine()) ? 2 : 0;
    });

    fixture::FastClockEnv clock;
    testbbs::SetHost(&clock);
    testbbs::Engine().WaitMethod = platform::WaitTickCounter;
    testbbs::Engine().MultinodeLocking = true;
    int looks = 0;
    char what = 0;
    while (unlocked.ReceiveWithin(std::chrono::seconds(60), &what) && what == 'U') {
      // The observer's own lock: it waits for any update still in progress.
      datafile::FileCheck check =
          datafile::CheckTreeFileAt(testbbs::Engine(), Text(File("ALIAS.SL2")),
                                    bbs::CompareAliasNames, bbs::MinAliasRecordSize);
      ++looks;
      EXPECT_TRUE(check.Clean()) << "look " << looks << ": "
                                 << (check.findings.empty() ? "" : check.findings.front().text);
      resume.Send();
    }
    EXPECT_EQ(what, 'E');
    EXPECT_EQ(fixture::WaitFor(node), 0);
    testbbs::SetHost(nullptr);

    datafile::FileCheck after =
        datafile::CheckTreeFileAt(testbbs::Engine(), Text(File("ALIAS.SL2")),
                                  bbs::CompareAliasNames, bbs::MinAliasRecordSize);
    EXPECT_TRUE(after.Clean());
    EXPECT_EQ(after.treeRecords, 3);
  }
}

}  // namespace
