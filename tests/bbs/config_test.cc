// Locating and checking CONFIG.SL2 (current folder, VEVIR, drive letters, the cut
// to 60 characters, sizes and versions), the settings handed on, and the node and
// chat files extended to one record per node.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bbs_test_env.h"
#include "datafile/report.h"
#include "platform/dos.h"
#include "support/bbs/test_installation.h"
#include "support/fault_env.h"

namespace {

using bbstest::BbsTest;
using bbstest::ScopedVariable;
using fixture::Bytes;

// Writes CONFIG.SL2 and its companion files into throwaway folders, loads them and checks what the
// loader leaves in memory and on disk. A test builds the file from a ConfigSpec, passes option
// bits to LoadConfiguration, then looks at the installation, the engine settings and the files.
// The installation is shared by the whole process, so tests that load round after round close it
// between rounds. Endings by exit code run in the child process of EXPECT_EXIT; host failures come
// from a replaced environment that must be taken out again.
class ConfigTest : public BbsTest {
 protected:
  void WriteConfig(const std::string& folder, const fixture::ConfigSpec& layout) {
    std::filesystem::create_directories(folder);
    fixture::WriteFileBytes(folder + "/CONFIG.SL2", fixture::ConfigBytes(layout));
  }
};

TEST_F(ConfigTest, CurrentFolderWinsOverVevir) {
  fixture::ConfigSpec layout;
  layout.nodeCount = 3;
  WriteConfig(Dir(), layout);
  fixture::ConfigSpec other;
  other.nodeCount = 7;
  WriteConfig(File("ELSEWHERE"), other);
  // VEVIR points at a valid file with 7 nodes, so the count of 3 below can only come from the
  // current folder.
  ScopedVariable vevir("VEVIR", "ELSEWHERE");

  ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile));
  EXPECT_EQ(testbbs::Installed().Config.BbsDir.Str(), "");
  EXPECT_EQ(testbbs::Installed().Config.Config.NodeCount(), 3);
  // Every byte of the file is kept, the uninterpreted ones included.
  Bytes expected = fixture::ConfigBytes(layout);
  // The three-argument std::equal checks no end of the second range, so the bytes member must be
  // at least as long as expected.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         testbbs::Installed().Config.Config.bytes.begin()));
}

TEST_F(ConfigTest, NotFoundAnywhere) {
  // The fixture has removed VEVIR and the current folder is empty. The node file is requested as
  // well, to show that a refused search creates nothing.
  EXPECT_FALSE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_FALSE(testbbs::Installed().Config.configOpen);
  EXPECT_FALSE(fixture::FileExists(File("NODES.SL2")));
}

struct VevirCase {
  std::string vevir;       // value of VEVIR
  std::string hostFolder;  // where CONFIG.SL2 lies, below the drive folder
  std::string bbsDir;      // BbsDir afterwards
};

class VevirTest : public ConfigTest, public ::testing::WithParamInterface<VevirCase> {};

TEST_P(VevirTest, FindsConfigThroughVevir) {
  const VevirCase& c = GetParam();
  fixture::TempDir drive;
  WriteConfig(drive.Path() + "/" + c.hostFolder, fixture::ConfigSpec{});
  ScopedVariable driveC("TARNWICK_DRIVE_C", drive.Path());
  // Drive C is the parent folder and drive D the folder holding the file, so a bare D: already
  // names the right place without any path behind it.
  ScopedVariable driveD("TARNWICK_DRIVE_D", drive.Path() + "/" + c.hostFolder);
  ScopedVariable vevir("VEVIR", c.vevir);

  ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile)) << c.vevir;
  EXPECT_EQ(testbbs::Installed().Config.BbsDir.Str(), c.bbsDir);
  EXPECT_EQ(testbbs::Installed().Config.Config.Version(), 200);
}

const std::string kLong57 = std::string(57, 'L');

// BbsDir keeps the text as typed, so c:\vevir finds the folder VEVIR yet stays in lower case. The
// cut comes before the backslash is added, which leaves the long case with 61 characters.
INSTANTIATE_TEST_SUITE_P(Cases, VevirTest,
                         ::testing::Values(VevirCase{"C:\\VEVIR", "VEVIR", "C:\\VEVIR\\"},
                                           VevirCase{"C:\\VEVIR\\", "VEVIR", "C:\\VEVIR\\"},
                                           VevirCase{"c:\\vevir", "VEVIR",
                                                     "c:\\vevir\\"},  // any letter case
                                           VevirCase{"D:", "BBS", "D:"},
                                           // 70 characters, cut to the 60 that name the folder
                                           VevirCase{"C:\\" + kLong57 + "XXXXXXXXXX", kLong57,
                                                     "C:\\" + kLong57 + "\\"}));

// Empty text and a bare drive stay as they are, since a backslash would turn the current folder,
// or the drive's current folder, into a root folder.
TEST(EnsureTrailingBackslash, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"C:", "C:"}, {"C:\\BBS\\", "C:\\BBS\\"}, {"C:\\BBS", "C:\\BBS\\"}};
  for (const auto& c : cases) {
    platform::Text dir(c.in);
    bbs::EnsureTrailingBackslash(dir);
    EXPECT_EQ(dir.Str(), c.out) << c.in;
  }
}

struct MismatchCase {
  size_t size;
  int16_t version;
};

class MismatchTest : public ConfigTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTest, EndsWithExitCode1) {
  fixture::ConfigSpec layout;
  layout.size = GetParam().size;
  layout.version = GetParam().version;
  WriteConfig(Dir(), layout);
  // No NODES.SL2 exists here, so a loader that looked for it first would return false; the exit
  // has to come before that.
  EXPECT_EXIT(static_cast<void>(bbs::LoadConfiguration(testbbs::Installed(),
                                                       bbs::LoadConfigFile | bbs::LoadNodeFile)),
              ::testing::ExitedWithCode(1), "Version mismatch -- Please run CONFIG program");
}

// One byte less or more than 6858 fails although the version is the accepted 200; the last case
// has the right size and fails on version 199 alone.
INSTANTIATE_TEST_SUITE_P(Cases, MismatchTest,
                         ::testing::Values(MismatchCase{6857, 200}, MismatchCase{6859, 200},
                                           MismatchCase{6858, 199}));

// Runs last in the exit chain of a version mismatch: the settings handed on by then.
void ReportSettings() {
  // Printed to stderr because the engine state changes only in the child process, and stderr is
  // the output EXPECT_EXIT matches.
  std::fprintf(stderr, "locking=%d wait=%d\n", testbbs::Engine().MultinodeLocking ? 1 : 0,
               testbbs::Engine().WaitMethod);
}

// The wrong version ends the load, yet both settings must already be in the engine: 2 nodes switch
// locking on and wait method 2 arrives unchanged.
TEST_F(ConfigTest, SettingsAreHandedOnBeforeTheVersionCheck) {
  fixture::ConfigSpec layout;
  layout.version = 199;
  layout.nodeCount = 2;
  layout.waitMethod = 2;
  WriteConfig(Dir(), layout);
  // Emptying the chain first makes ReportSettings its first entry; it must be registered before
  // EXPECT_EXIT so that the child has it.
  platform::ResetExitChain();
  platform::AddExitStep(ReportSettings);
  EXPECT_EXIT(static_cast<void>(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile)),
              ::testing::ExitedWithCode(1), "locking=1 wait=2");
}

// A host on which CONFIG.SL2 cannot be opened (another program holds it denying
// writes), though the search finds it.
class ConfigOpenRefusingEnv : public platform::EnvWrapper {
 public:
  ConfigOpenRefusingEnv() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t Open(const std::string& path, platform::Access access,
                platform::Handle* handle) override {
    if (path.find("CONFIG.SL2") != std::string::npos) return platform::DosAccessDenied;
    return EnvWrapper::Open(path, access, handle);
  }
};

TEST_F(ConfigTest, SizeIsCheckedBeforeTheOpen) {
  ConfigOpenRefusingEnv env;
  testbbs::SetHost(&env);
  fixture::ConfigSpec layout;
  WriteConfig(Dir(), layout);
  EXPECT_FALSE(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile));
  // One byte too many, and the open would still be refused: the exit shows that the size was
  // judged before the open was tried.
  layout.size = 6859;
  WriteConfig(Dir(), layout);
  EXPECT_EXIT(static_cast<void>(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile)),
              ::testing::ExitedWithCode(1), "Version mismatch");
  // env lives on this test's stack, so the host must be put back before it goes out of scope and
  // the fixture closes the installation.
  testbbs::SetHost(nullptr);
}

TEST_F(ConfigTest, BbsDirAlreadySetGainsItsBackslashAndVevirIsNotRead) {
  WriteConfig(File("SUB"), fixture::ConfigSpec{});
  // VEVIR names the folder that does hold the file, yet the NONE case must fail: a preset BbsDir
  // rules it out. The backslash is added even when nothing is found.
  ScopedVariable vevir("VEVIR", "SUB");
  struct {
    const char* bbsDir;
    bool found;
    const char* after;
  } cases[] = {{"SUB", true, "SUB\\"}, {"NONE", false, "NONE\\"}};
  for (const auto& c : cases) {
    bbs::InitConfiguration(testbbs::Installed());
    testbbs::Installed().Config.BbsDir = c.bbsDir;
    EXPECT_EQ(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile), c.found)
        << c.bbsDir;
    EXPECT_EQ(testbbs::Installed().Config.BbsDir.Str(), c.after) << c.bbsDir;
    bbs::CloseConfiguration(testbbs::Installed());
  }
}

TEST_F(ConfigTest, Version200IsAccepted) {
  WriteConfig(Dir(), fixture::ConfigSpec{});
  fixture::WriteFileBytes(File("NODES.SL2"), Bytes());
  EXPECT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
}

TEST_F(ConfigTest, SettingsHandedOn) {
  // Locking depends on having more than one node: 1 and 0 give false, 2 gives true. The wait
  // method is handed on as it stands, 7 included.
  struct {
    int16_t nodeCount;
    uint8_t waitMethod;
    bool locking;
  } cases[] = {{1, 0, false}, {2, 2, true}, {0, 7, false}};
  for (const auto& c : cases) {
    bbs::InitConfiguration(testbbs::Installed());
    fixture::ConfigSpec layout;
    layout.nodeCount = c.nodeCount;
    layout.waitMethod = c.waitMethod;
    WriteConfig(Dir(), layout);
    // Both settings start out wrong, the opposite of the locking expected and a wait method no
    // case uses, so a load that leaves them untouched fails.
    testbbs::Engine().MultinodeLocking = !c.locking;
    testbbs::Engine().WaitMethod = 99;
    ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile)) << c.nodeCount;
    EXPECT_EQ(testbbs::Engine().MultinodeLocking, c.locking) << c.nodeCount;
    EXPECT_EQ(testbbs::Engine().WaitMethod, c.waitMethod) << c.nodeCount;
    bbs::CloseConfiguration(testbbs::Installed());
  }
  testbbs::Engine().MultinodeLocking = false;
}

TEST_F(ConfigTest, WithoutConfigBitReadsTheOpenFileAgain) {
  WriteConfig(Dir(), fixture::ConfigSpec{});
  ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile));
  // Spoils the copy in memory; version 200 can then come only from a new read of the file, through
  // the handle the first load left open.
  testbbs::Installed().Config.Config.bytes.fill(0xEE);
  ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(), 0));
  EXPECT_EQ(testbbs::Installed().Config.Config.Version(), 200);
}

TEST_F(ConfigTest, EmptyNodeFileGrowsToOneZeroRecordPerNode) {
  fixture::ConfigSpec layout;
  layout.nodeCount = 4;
  layout.nodeNumber = 2;
  WriteConfig(Dir(), layout);
  fixture::WriteFileBytes(File("NODES.SL2"), Bytes());
  // Filled with a value other than zero, so that the zeros checked below must come from the load
  // and not from the start state.
  testbbs::Installed().Config.ThisNode.bytes.fill(0x77);

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_EQ(fixture::ReadFileBytes(File("NODES.SL2")), Bytes(640, 0));
  EXPECT_EQ(testbbs::Installed().Config.ThisNode.bytes, bbs::NodeRecord{}.bytes);
  EXPECT_TRUE(testbbs::Installed().Config.nodeOpen);
}

TEST_F(ConfigTest, LongerNodeFileIsLeftAlone) {
  fixture::ConfigSpec layout;
  layout.nodeCount = 4;
  layout.nodeNumber = 2;
  WriteConfig(Dir(), layout);
  Bytes nodes(1000);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<uint8_t>(i * 13 + 1);
  fixture::WriteFileBytes(File("NODES.SL2"), nodes);

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_EQ(fixture::ReadFileBytes(File("NODES.SL2")), nodes);
  EXPECT_TRUE(std::equal(testbbs::Installed().Config.ThisNode.bytes.begin(),
                         testbbs::Installed().Config.ThisNode.bytes.end(), nodes.begin() + 256));
}

TEST_F(ConfigTest, NodeFileFromBbsDirWhenDataPathHasNone) {
  fixture::TempDir bbsDir;
  std::filesystem::create_directories(bbsDir.Path() + "/DATA");
  fixture::ConfigSpec layout;
  layout.nodeCount = 1;
  layout.dataPath = "C:\\DATA\\";
  WriteConfig(bbsDir.Path(), layout);
  fixture::WriteFileBytes(bbsDir.File("NODES.SL2"), Bytes());
  ScopedVariable driveC("TARNWICK_DRIVE_C", bbsDir.Path());
  ScopedVariable vevir("VEVIR", "C:\\");

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_EQ(fixture::ReadFileBytes(bbsDir.File("NODES.SL2")).size(), 256u);
  EXPECT_FALSE(fixture::FileExists(bbsDir.Path() + "/DATA/NODES.SL2"));
}

TEST_F(ConfigTest, NodeFileInDataPathFoundWhateverItsCase) {
  std::filesystem::create_directories(File("DATA"));
  fixture::ConfigSpec layout;
  layout.nodeCount = 1;
  layout.dataPath = "DATA\\";
  WriteConfig(Dir(), layout);
  // DOS names ignore case, so the loader has to find this lower-case file even on a host that
  // tells the cases apart.
  fixture::WriteFileBytes(File("DATA/nodes.sl2"), Bytes());

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_EQ(fixture::ReadFileBytes(File("DATA/nodes.sl2")).size(), 256u);
  EXPECT_FALSE(fixture::FileExists(File("NODES.SL2")));
}

TEST_F(ConfigTest, NoNodeFileClosesConfiguration) {
  WriteConfig(Dir(), fixture::ConfigSpec{});
  // Unlike a chat file, a missing node file is not created: the load is refused and the
  // configuration file, opened first, is closed again.
  EXPECT_FALSE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_FALSE(testbbs::Installed().Config.configOpen);
  EXPECT_FALSE(testbbs::Installed().Config.nodeOpen);
}

TEST_F(ConfigTest, ChatFileOnlyOnRequest) {
  fixture::ConfigSpec layout;
  layout.nodeCount = 2;
  WriteConfig(Dir(), layout);
  fixture::WriteFileBytes(File("NODES.SL2"), Bytes());
  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  EXPECT_FALSE(fixture::FileExists(File("CHAT.SL2")));
  bbs::CloseConfiguration(testbbs::Installed());

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadChatFile));
  // The chat file has one record more than there are nodes: 2 nodes give 3 records of 512 bytes,
  // 1536 in all. Being absent, it is created.
  EXPECT_EQ(fixture::ReadFileBytes(File("CHAT.SL2")), Bytes(3 * 512, 0));
  EXPECT_TRUE(testbbs::Installed().Config.chatOpen);
  bbs::CloseConfiguration(testbbs::Installed());

  // Fewer nodes now: the chat file keeps the records it has.
  layout.nodeCount = 1;
  WriteConfig(Dir(), layout);
  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadChatFile));
  // One node needs 2 records, 1024 bytes; the file stays at 1536.
  EXPECT_EQ(fixture::ReadFileBytes(File("CHAT.SL2")), Bytes(3 * 512, 0));
}

TEST_F(ConfigTest, ChatPathWhenSet) {
  std::filesystem::create_directories(File("CHAT"));
  fixture::ConfigSpec layout;
  layout.nodeCount = 1;
  layout.chatPath = "CHAT\\";
  WriteConfig(Dir(), layout);
  Bytes partial(700, 0x11);  // one whole record and a partial one, overwritten
  fixture::WriteFileBytes(File("CHAT/CHAT.SL2"), partial);

  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadChatFile));
  // 700 bytes hold one whole record of 512 and 188 bytes of the next. One node needs two, so zeros
  // are written from offset 512 and the file ends at 1024, with the first record untouched.
  Bytes expected(1024, 0);
  std::fill(expected.begin(), expected.begin() + 512, 0x11);
  EXPECT_EQ(fixture::ReadFileBytes(File("CHAT/CHAT.SL2")), expected);
  EXPECT_FALSE(fixture::FileExists(File("CHAT.SL2")));
}

// The host failing under the loader: the load is refused, every file it opened is
// closed again, and a fatal condition is handed to the reporter (which returns
// here) with the error number the full-screen program ends with.
class LoaderFaultEnv : public fixture::FaultEnv {
 public:
  bool failSeek = false;
  uint16_t Seek(platform::Handle h, int32_t p) override {
    if (failSeek) return platform::DosAccessDenied;
    return FaultEnv::Seek(h, p);
  }
};

struct LoaderFaultCase {
  // Becomes the end of the test name, so it must be unique and made of characters GoogleTest
  // accepts there, without spaces or dashes.
  const char* name;
  fixture::Fault fault;
  bool failSeek;
  uint8_t options;
  uint16_t fatalCode;  // 0: refused without a fatal condition
};

class LoaderFaultTest : public ConfigTest, public ::testing::WithParamInterface<LoaderFaultCase> {};

TEST_P(LoaderFaultTest, RefusedAndClosed) {
  const LoaderFaultCase& c = GetParam();
  WriteConfig(Dir(), fixture::ConfigSpec{});
  fixture::WriteFileBytes(File("NODES.SL2"), Bytes());
  LoaderFaultEnv env;
  env.Inject(c.fault);
  env.failSeek = c.failSeek;
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  testbbs::SetHost(&env);
  EXPECT_FALSE(bbs::LoadConfiguration(testbbs::Installed(), c.options));
  testbbs::SetHost(nullptr);
  EXPECT_FALSE(testbbs::Installed().Config.configOpen);
  EXPECT_FALSE(testbbs::Installed().Config.nodeOpen);
  EXPECT_FALSE(testbbs::Installed().Config.chatOpen);
  if (c.fatalCode == 0) {
    EXPECT_FALSE(datafile::Failed(testbbs::Engine()));
    EXPECT_TRUE(reporter.Reports().empty());
  } else {
    // ASSERT rather than EXPECT, since the lines below index the first report and an empty list
    // has none.
    ASSERT_EQ(reporter.Reports().size(), 1u);
    EXPECT_EQ(reporter.Reports()[0].Kind(), datafile::FaultKind::FatalIo);
    EXPECT_EQ(reporter.Reports()[0].ExitCode(), c.fatalCode);
  }
  datafile::ClearFailure(testbbs::Engine());
}

// Host errors are passed on as they are, so the injected 5 and the refused seek both report 5. A
// short transfer carries no host error and gets the data file layer's own code, as does reading a
// file never opened.
INSTANTIATE_TEST_SUITE_P(
    Faults, LoaderFaultTest,
    ::testing::Values(
        LoaderFaultCase{"ReadFails", {fixture::FaultOp::Read, 1, 5}, false, bbs::LoadConfigFile, 5},
        LoaderFaultCase{"ReadEndsShort",
                        {fixture::FaultOp::Read, 1, fixture::kShortTransfer},
                        false,
                        bbs::LoadConfigFile,
                        datafile::kShortRead},
        LoaderFaultCase{"SeekFails", {}, true, bbs::LoadConfigFile, 5},
        // Reading the file again before it was ever opened.
        LoaderFaultCase{"ReadAgainNeverOpened", {}, false, 0, datafile::kFileNotOpen},
        // Neither opened nor created: refused like a missing node file.
        LoaderFaultCase{"ChatFileCannotBeCreated",
                        {fixture::FaultOp::Create, 1, platform::DosAccessDenied},
                        false,
                        bbs::LoadConfigFile | bbs::LoadChatFile,
                        0}),
    [](const ::testing::TestParamInfo<LoaderFaultCase>& info) { return info.param.name; });

TEST_F(ConfigTest, CloseTwiceIsHarmless) {
  WriteConfig(Dir(), fixture::ConfigSpec{});
  fixture::WriteFileBytes(File("NODES.SL2"), Bytes());
  ASSERT_TRUE(
      bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
  bbs::CloseConfiguration(testbbs::Installed());
  bbs::CloseConfiguration(testbbs::Installed());
  EXPECT_FALSE(testbbs::Installed().Config.configOpen);
  EXPECT_FALSE(testbbs::Installed().Config.nodeOpen);
}

}  // namespace
