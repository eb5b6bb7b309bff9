// A probe built from the layers below the screen only (bbs, datafile, platform),
// as tarnwickctl is: it opens a damaged BBS through the library with a returning
// reporter, gets the fault back as a status, and goes on to a healthy file; and
// two installations in one process share nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bbs/alias_ops.h"
#include "bbs/config.h"
#include "bbs/installation.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/check.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "support/fixture.h"

namespace {

using datafile::FaultKind;
using datafile::Status;
using platform::Text;

fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.users = {{"SMITHSON", "NIGHT HAWK"}, {"JOHN DOE", ""}, {"SMITH", "RAVEN"}};
  layout.aliases = {{"SMITHSON", "NIGHT HAWK"}, {"SMITH", "RAVEN"}};
  return layout;
}

bool ScreenIsBlank() {
  for (char c : platform::ScreenDump()) {
    if (c != ' ' && c != '\n') return false;
  }
  return true;
}

class LibraryProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
    platform::ResetExitChain();
    bbs::InitConfiguration(installation_);
    datafile::InitDataFileEngine(installation_.Engine);
    bbs::InitUserFiles(installation_);
  }
  void TearDown() override {
    bbs::CloseUserFiles(installation_);
    bbs::CloseConfiguration(installation_);
    platform::ResetExitChain();
  }

  fixture::TempDir dir_{true};
  std::ostringstream out_;
  datafile::StreamReporter reporter_{out_};
  bbs::Installation installation_{*platform::PosixEnv(), reporter_};
};

TEST_F(LibraryProbe, DamagedUserFileIsReportedAndTheAliasFileStillServes) {
  fixture::WriteBbs(dir_.Path(), SmallBbs());
  // The first record would lie far beyond the end of USER.SL2.
  fixture::Bytes user = fixture::ReadFileBytes(dir_.File("USER.SL2"));
  fixture::PutU32(user, 4, 999999);
  fixture::WriteFileBytes(dir_.File("USER.SL2"), user);

  ASSERT_TRUE(bbs::LoadConfiguration(installation_, bbs::LoadConfigFile | bbs::LoadNodeFile));
  // The full-screen program would end here; the library returns.
  EXPECT_FALSE(bbs::OpenUserFiles(installation_).IsOk());
  ASSERT_EQ(reporter_.Reports().size(), 1u) << out_.str();
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::Damage);
  EXPECT_EQ(reporter_.Reports()[0].File(), "USER.SL2");
  EXPECT_NE(out_.str().find("Damaged data file USER.SL2: first record offset 999999"),
            std::string::npos)
      << out_.str();
  EXPECT_TRUE(datafile::Failed(installation_.Engine));
  datafile::ClearFailure(installation_.Engine);

  // The same fault as a status the caller takes; nothing goes to the reporter.
  datafile::DataFile userFile, aliasFile;
  datafile::MarkDataFileClosed(installation_.Engine, userFile);
  datafile::MarkDataFileClosed(installation_.Engine, aliasFile);
  Status status;
  {
    datafile::FailuresToCaller toCaller(installation_.Engine);
    status = datafile::OpenDataFile(installation_.Engine, userFile, Text("USER.SL2"));
  }
  EXPECT_FALSE(status.IsOk());
  EXPECT_EQ(status.Kind(), FaultKind::Damage);
  EXPECT_EQ(status.File(), "USER.SL2");
  EXPECT_EQ(reporter_.Reports().size(), 1u);

  // The healthy alias file, in the same process.
  datafile::FailuresToCaller toCaller(installation_.Engine);
  status = datafile::OpenDataFile(installation_.Engine, aliasFile, Text("ALIAS.SL2"));
  ASSERT_TRUE(status.IsOk());
  bbs::AliasRecord key;
  key.SetAliasName(Text("RAVEN"));
  datafile::RecordNumber node = 0, parent = 0;
  datafile::Comparison result = datafile::Comparison::GoLeft;
  status =
      datafile::TreeSearch(aliasFile, key.Data(), bbs::CompareAliasNames, node, parent, result);
  EXPECT_TRUE(status.IsOk()) << status.ToString();
  EXPECT_EQ(result, datafile::Comparison::Found);
  EXPECT_EQ(node, 2);
  EXPECT_EQ(key.RealName(), Text("SMITH"));
  datafile::FileCheck check = datafile::CheckTreeFile(aliasFile, bbs::CompareAliasNames);
  EXPECT_TRUE(check.Clean());
  EXPECT_TRUE(check.fault.IsOk());
  datafile::CloseDataFile(aliasFile);

  EXPECT_TRUE(ScreenIsBlank()) << platform::ScreenDump();
}

TEST_F(LibraryProbe, ConfigurationFaultsComeBackThroughTheReporter) {
  // No CONFIG.SL2 anywhere, then one of the wrong size.
  EXPECT_FALSE(bbs::LoadConfiguration(installation_, bbs::LoadConfigFile));
  ASSERT_EQ(reporter_.Reports().size(), 1u);
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::ConfigMissing);
  EXPECT_FALSE(datafile::Failed(installation_.Engine));

  fixture::ConfigSpec config;
  config.size = 6857;
  fixture::WriteFileBytes(dir_.File("CONFIG.SL2"), fixture::ConfigBytes(config));
  EXPECT_FALSE(bbs::LoadConfiguration(installation_, bbs::LoadConfigFile));
  ASSERT_EQ(reporter_.Reports().size(), 2u);
  EXPECT_EQ(reporter_.Reports()[1].Kind(), FaultKind::VersionMismatch);
  EXPECT_EQ(reporter_.Reports()[1].ExitCode(), 1);
  EXPECT_TRUE(ScreenIsBlank()) << platform::ScreenDump();
}

// A host whose reads fail once told to, as a disk that went away (an error the
// engine does not retry).
class FailingReads : public platform::EnvWrapper {
 public:
  FailingReads() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    if (!failing) return EnvWrapper::Read(h, b, c, d);
    *d = 0;
    return platform::DosInvalidHandle;
  }
  bool failing = false;
};

TEST(TwoInstallations, AFailurePendingOnOneLeavesTheOtherWorking) {
  fixture::TempDir first, second;
  fixture::BbsSpec layout = SmallBbs();
  fixture::WriteBbs(first.Path(), layout);
  layout.users.push_back({"ANNE", ""});
  fixture::WriteBbs(second.Path(), layout);
  FailingReads firstHost;
  std::ostringstream firstOut, secondOut;
  datafile::StreamReporter firstReporter(firstOut), secondReporter(secondOut);
  bbs::Installation a(firstHost, firstReporter), b(*platform::PosixEnv(), secondReporter);
  a.Config.BbsDir = Text(first.Path() + "/");
  b.Config.BbsDir = Text(second.Path() + "/");
  ASSERT_TRUE(bbs::OpenUserFiles(a).IsOk()) << firstOut.str();
  ASSERT_TRUE(bbs::OpenUserFiles(b).IsOk()) << secondOut.str();

  bbs::UserRecord user;
  datafile::RecordNumber n = 0;
  firstHost.failing = true;
  static_cast<void>(bbs::FindUser(a, Text("SMITH"), user, n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(datafile::Failed(a.Engine));
  ASSERT_EQ(firstReporter.Reports().size(), 1u);
  EXPECT_EQ(firstReporter.Reports()[0].Kind(), FaultKind::Read);
  EXPECT_EQ(a.Engine.LastIoResult, platform::DosInvalidHandle);

  // The other installation neither sees the failure nor hears of it.
  EXPECT_FALSE(datafile::Failed(b.Engine));
  EXPECT_EQ(b.Engine.LastIoResult, 0);
  static_cast<void>(bbs::FindUser(b, Text("ANNE"), user, n));
  EXPECT_NE(n, 0);
  EXPECT_EQ(user.RealName(), Text("ANNE"));
  bbs::AliasRecord alias;
  bbs::RecordNumber added = 0;
  alias.SetRealName(Text("ANNE"));
  alias.SetAliasName(Text("ANNIE"));
  EXPECT_EQ(bbs::InsertAlias(b, alias, added), bbs::AliasOutcome::Added);
  EXPECT_TRUE(secondReporter.Reports().empty()) << secondOut.str();

  // The pending failure still stops the first one, reads and writes alike,
  // until it is taken; then it works again.
  firstHost.failing = false;
  static_cast<void>(bbs::FindUser(a, Text("SMITH"), user, n));
  EXPECT_EQ(n, 0);
  datafile::ClearFailure(a.Engine);
  static_cast<void>(bbs::FindUser(a, Text("SMITH"), user, n));
  EXPECT_NE(n, 0);
  EXPECT_EQ(firstReporter.Reports().size(), 1u);
  static_cast<void>(bbs::FindUser(a, Text("ANNE"), user, n));
  EXPECT_EQ(n, 0);  // its own files: ANNE is only in the second BBS
  bbs::CloseUserFiles(a);
  bbs::CloseUserFiles(b);
}

}  // namespace
