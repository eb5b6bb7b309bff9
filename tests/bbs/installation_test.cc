// The installation object: opening it reports which step failed and leaves open
// only what it says, the step between start-up and loading runs in its place, and
// one reset begins from a clean configuration, file state, records and engine.
#include "bbs/installation.h"

#include <filesystem>

#include "bbs_test_env.h"
#include "support/bbs/test_installation.h"

namespace {

using bbstest::BbsTest;
using InstallationTest = BbsTest;

struct OpenCase {
  const char* name;
  const char* missing;  // file removed from the fixture BBS, "" for none
  bbs::OpenResult result;
  bool configOpen, userOpen;
};

class OpenInstallation : public BbsTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenInstallation, SaysWhatIsOpen) {
  const OpenCase& c = GetParam();
  fixture::BbsSpec layout;
  layout.users = {{"MARY", "M"}};
  layout.aliases = {{"MARY", "M"}};
  fixture::WriteBbs(Dir(), layout);
  if (*c.missing) std::filesystem::remove(File(c.missing));
  bool stepRan = false;
  bbs::OpenResult result = bbs::OpenInstallation(testbbs::Installed(), [&] {
    // Between the start-up steps and the loading: nothing is open yet.
    stepRan =
        !testbbs::Installed().Config.configOpen && !testbbs::Installed().Files.UserFile.isOpen;
  });
  EXPECT_EQ(result, c.result);
  EXPECT_TRUE(stepRan);
  EXPECT_EQ(testbbs::Installed().Config.configOpen, c.configOpen);
  EXPECT_EQ(testbbs::Installed().Files.UserFile.isOpen, c.userOpen);
  EXPECT_EQ(testbbs::Installed().Files.AliasFile.isOpen, c.userOpen);
  bbs::CloseInstallation(testbbs::Installed());
  EXPECT_FALSE(testbbs::Installed().Config.configOpen);
  EXPECT_FALSE(testbbs::Installed().Files.UserFile.isOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenInstallation,
    ::testing::Values(
        OpenCase{"All", "", bbs::OpenResult::Opened, true, true},
        OpenCase{"NoConfig", "CONFIG.SL2", bbs::OpenResult::NoConfiguration, false, false},
        OpenCase{"NoNodes", "NODES.SL2", bbs::OpenResult::NoConfiguration, false, false},
        OpenCase{"NoUsers", "USER.SL2", bbs::OpenResult::NoUserFiles, true, false},
        OpenCase{"NoAliases", "ALIAS.SL2", bbs::OpenResult::NoUserFiles, true, false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(InstallationTest, ResetBeginsFromACleanInstallation) {
  fixture::BbsSpec layout;
  layout.users = {{"MARY", "M"}};
  fixture::WriteBbs(Dir(), layout);
  ASSERT_EQ(testbbs::OpenInstallation(), bbs::OpenResult::Opened);
  bbs::Installation& installation = testbbs::Installed();
  static_cast<void>(bbs::FindUser(testbbs::Installed(), platform::Text("MARY"),
                                  installation.Records.SharedUser,
                                  installation.Records.SharedUserNumber));
  installation.Engine.LastIoResult = 5;
  bbs::CloseInstallation(testbbs::Installed());

  testbbs::ResetInstallation();
  EXPECT_EQ(installation.Records.SharedUserNumber, 0);
  EXPECT_EQ(installation.Records.SharedUser.bytes[17], 0);
  EXPECT_EQ(installation.Config.Config.bytes[57], 0);
  EXPECT_TRUE(installation.Config.BbsDir.Empty());
  EXPECT_FALSE(installation.Files.UserFile.isOpen);
  EXPECT_EQ(installation.Engine.LastIoResult, 0);
  EXPECT_EQ(&installation.Engine, &testbbs::Engine());
}

}  // namespace
