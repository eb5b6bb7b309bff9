// A probe built from the layers below the screen only (bbs, datafile, platform),
// as tarnwickctl is: it opens a damaged BBS through the library with a returning
// reporter, gets the fault back as a status, and goes on to a healthy file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bbs/config.h"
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
    datafile::SetReporter(&reporter_);
    bbs::InitConfiguration();
    datafile::InitDataFileEngine();
    bbs::InitUserFiles();
  }
  void TearDown() override {
    bbs::CloseUserFiles();
    bbs::CloseConfiguration();
    datafile::SetReporter(nullptr);
    platform::ResetExitChain();
  }

  fixture::TempDir dir_{true};
  std::ostringstream out_;
  datafile::StreamReporter reporter_{out_};
};

TEST_F(LibraryProbe, DamagedUserFileIsReportedAndTheAliasFileStillServes) {
  fixture::WriteBbs(dir_.Path(), SmallBbs());
  // The first record would lie far beyond the end of USER.SL2.
  fixture::Bytes user = fixture::ReadFileBytes(dir_.File("USER.SL2"));
  fixture::PutU32(user, 4, 999999);
  fixture::WriteFileBytes(dir_.File("USER.SL2"), user);

  ASSERT_TRUE(bbs::LoadConfiguration(bbs::LoadConfigFile | bbs::LoadNodeFile));
  // The full-screen program would end here; the library returns.
  EXPECT_FALSE(bbs::OpenUserFiles());
  ASSERT_EQ(reporter_.Reports().size(), 1u) << out_.str();
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::Damage);
  EXPECT_EQ(reporter_.Reports()[0].File(), "USER.SL2");
  EXPECT_NE(out_.str().find("Damaged data file USER.SL2: first record offset 999999"),
            std::string::npos)
      << out_.str();
  EXPECT_TRUE(datafile::Failed());
  datafile::ClearFailure();

  // The same fault as a status the caller asked for; nothing goes to the reporter.
  datafile::DataFile userFile, aliasFile;
  datafile::MarkDataFileClosed(userFile);
  datafile::MarkDataFileClosed(aliasFile);
  Status status;
  EXPECT_FALSE(datafile::OpenDataFile(userFile, Text("USER.SL2"), &status));
  EXPECT_EQ(status.Kind(), FaultKind::Damage);
  EXPECT_EQ(status.File(), "USER.SL2");
  EXPECT_EQ(reporter_.Reports().size(), 1u);

  // The healthy alias file, in the same process.
  ASSERT_TRUE(datafile::OpenDataFile(aliasFile, Text("ALIAS.SL2"), &status));
  EXPECT_TRUE(status.IsOk());
  bbs::AliasRecord key;
  key.SetAliasName(Text("RAVEN"));
  datafile::RecordNumber node = 0, parent = 0;
  datafile::Comparison result = datafile::Comparison::GoLeft;
  datafile::TreeSearch(aliasFile, key.Data(), bbs::CompareAliasNames, node, parent, result,
                       &status);
  EXPECT_TRUE(status.IsOk()) << status.ToString();
  EXPECT_EQ(result, datafile::Comparison::Found);
  EXPECT_EQ(node, 2);
  EXPECT_EQ(key.RealName(), Text("SMITH"));
  EXPECT_TRUE(datafile::CheckTreeFile(aliasFile, bbs::CompareAliasNames, &status).Clean());
  EXPECT_TRUE(status.IsOk());
  datafile::CloseDataFile(aliasFile);

  EXPECT_TRUE(ScreenIsBlank()) << platform::ScreenDump();
}

TEST_F(LibraryProbe, ConfigurationFaultsComeBackThroughTheReporter) {
  // No CONFIG.SL2 anywhere, then one of the wrong size.
  EXPECT_FALSE(bbs::LoadConfiguration(bbs::LoadConfigFile));
  ASSERT_EQ(reporter_.Reports().size(), 1u);
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::ConfigMissing);
  EXPECT_FALSE(datafile::Failed());

  fixture::ConfigSpec config;
  config.size = 6857;
  fixture::WriteFileBytes(dir_.File("CONFIG.SL2"), fixture::ConfigBytes(config));
  EXPECT_FALSE(bbs::LoadConfiguration(bbs::LoadConfigFile));
  ASSERT_EQ(reporter_.Reports().size(), 2u);
  EXPECT_EQ(reporter_.Reports()[1].Kind(), FaultKind::VersionMismatch);
  EXPECT_EQ(reporter_.Reports()[1].ExitCode(), 1);
  EXPECT_TRUE(ScreenIsBlank()) << platform::ScreenDump();
}

}  // namespace
