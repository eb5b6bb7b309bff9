// DOS paths on the host: backslashes, drive letters (mapped by variables read
// through the Env), and names found whatever their letter case while new files
// keep the name as given.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/test_host.h"

namespace platform {
namespace {

// Answers variables from its own table, never from the process environment.
class VariablesEnv : public EnvWrapper {
 public:
  // Only the variable lookup is replaced; file calls go on to PosixEnv(), so the tests can check
  // their effects on the real disk.
  VariablesEnv() : EnvWrapper(PosixEnv()) {}
  std::string GetVariable(const std::string& name) override {
    // Names are compared exactly. An unknown one yields an empty string, which is how a drive
    // without an entry comes to be unmapped.
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  }
  std::map<std::string, std::string> variables;
};

// Installs env_ as the host that fixture::TestHost() returns, with drive D mapped and no other.
// The host is given a pointer to a member, so TearDown has to withdraw it before the fixture is
// destroyed.
class DrivePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is deliberate input: joined paths must not double it, and a bare "D:"
    // must come out as "/srv/bbs" without it.
    env_.variables["TARNWICK_DRIVE_D"] = "/srv/bbs/";
    fixture::SetTestHost(&env_);
  }
  void TearDown() override { fixture::SetTestHost(nullptr); }
  VariablesEnv env_;
};

TEST_F(DrivePaths, Mapping) {
  // The host column is compared only for mapped rows. "D:CONFIG.SL2", with no backslash, maps from
  // the drive's root just as "D:\\CONFIG.SL2" would, there being no current folder per drive.
  struct Case {
    std::string dos;
    bool mapped;
    std::string host;
  } cases[] = {
      {"USER.SL2", true, "USER.SL2"},
      {"DATA\\USER.SL2", true, "DATA/USER.SL2"},
      {"..\\BBS\\USER.SL2", true, "../BBS/USER.SL2"},
      {"D:\\DATA\\USER.SL2", true, "/srv/bbs/DATA/USER.SL2"},
      {"d:\\DATA\\", true, "/srv/bbs/DATA/"},
      {"D:CONFIG.SL2", true, "/srv/bbs/CONFIG.SL2"},
      {"D:", true, "/srv/bbs"},
      {"D:\\", true, "/srv/bbs"},
      {"/var/bbs/USER.SL2", true, "/var/bbs/USER.SL2"},
      {"E:\\USER.SL2", false, ""},
      {"e:USER.SL2", false, ""},
  };
  for (const Case& c : cases) {
    std::string host;
    // 99 is neither expected result, so a mapping that succeeds must also write DosOk.
    uint16_t error = 99;
    EXPECT_EQ(MapDosPath(fixture::TestHost(), c.dos, &host, &error), c.mapped) << c.dos;
    if (c.mapped) {
      EXPECT_EQ(host, c.host) << c.dos;
      EXPECT_EQ(error, DosOk) << c.dos;
    } else {
      EXPECT_EQ(error, DosPathNotFound) << c.dos;
    }
  }
}

// The mapping's own error has to come through open, create, find and delete alike, rather than
// turning into a missing file.
TEST_F(DrivePaths, UnmappedDriveIsPathNotFound) {
  Handle h;
  int32_t size;
  EXPECT_EQ(DosOpen(fixture::TestHost(), "E:\\USER.SL2", &h), DosPathNotFound);
  EXPECT_EQ(DosCreate(fixture::TestHost(), "E:ALIAS.LST", &h), DosPathNotFound);
  EXPECT_EQ(DosFindFirst(fixture::TestHost(), "E:\\CONFIG.SL2", &size), DosPathNotFound);
  EXPECT_EQ(DosDelete(fixture::TestHost(), "E:\\ALIAS.LST"), DosPathNotFound);
}

TEST_F(DrivePaths, ExistingNamesMatchWhateverTheirCase) {
  // The relative names below, and CONFIG.SL2, resolve against the current folder, hence the change
  // into dir.
  fixture::TempDir dir(/*chdirInto=*/true);
  ASSERT_EQ(::mkdir(dir.File("Bbs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("Bbs/data").c_str(), 0755), 0);
  // The two files differ in size (300 and 6858), so the size that DosFindFirst reports tells which
  // one it found.
  fixture::WriteFileBytes(dir.File("Bbs/data/User.Sl2"), fixture::Bytes(300, 7));
  fixture::WriteFileBytes(dir.File("config.sl2"), fixture::Bytes(6858, 0));
  env_.variables["TARNWICK_DRIVE_E"] = dir.File("BBS");  // the folder itself in another case
  // The real host resolves its paths with its own variables, the process's.
  ::setenv("TARNWICK_DRIVE_E", dir.File("BBS").c_str(), 1);

  // None of these spells Bbs/data/User.Sl2 as it is on disk, so each needs the case-blind search,
  // through a relative path, a drive or an absolute path.
  const std::string names[] = {"BBS\\DATA\\USER.SL2", "bbs\\Data\\user.sl2", "E:\\DATA\\USER.SL2",
                               "e:data\\USER.sl2", dir.Path() + "/BBS/DATA/USER.SL2"};
  // Taken by the exact name, this is what every spelling is compared with; an identity shows that
  // the same file was opened, which equal contents would not.
  FileIdentity want = PosixEnv()->IdentityOfPath(dir.File("Bbs/data/User.Sl2"));
  ASSERT_TRUE(want.valid);
  for (const std::string& name : names) {
    Handle h = kNoHandle;
    ASSERT_EQ(DosOpen(fixture::TestHost(), Text(name), &h), DosOk) << name;
    EXPECT_EQ(PosixEnv()->IdentityOf(h), want) << name;
    DosClose(fixture::TestHost(), h);
    int32_t size = 0;
    EXPECT_EQ(DosFindFirst(fixture::TestHost(), Text(name), &size), DosOk) << name;
    EXPECT_EQ(size, 300) << name;
  }
  int32_t size = 0;
  EXPECT_EQ(DosFindFirst(fixture::TestHost(), "CONFIG.SL2", &size), DosOk);
  EXPECT_EQ(size, 6858);
  ::unsetenv("TARNWICK_DRIVE_E");
}

TEST_F(DrivePaths, NewFileKeepsTheNameAsGivenInTheMatchedFolder) {
  fixture::TempDir dir(/*chdirInto=*/true);
  ASSERT_EQ(::mkdir(dir.File("Reports").c_str(), 0755), 0);
  fixture::WriteFileBytes(dir.File("alias.lst"), {1, 2, 3});

  Handle h;
  // REPORTS matches the existing Reports, while Sysop.Txt matches nothing and so keeps its given
  // case.
  ASSERT_EQ(DosCreate(fixture::TestHost(), "REPORTS\\Sysop.Txt", &h), DosOk);
  DosClose(fixture::TestHost(), h);
  EXPECT_TRUE(fixture::FileExists(dir.File("Reports/Sysop.Txt")));
  // Guards against a second folder being made beside Reports under the spelling given.
  EXPECT_FALSE(fixture::FileExists(dir.File("REPORTS")));

  // Creating an existing name in another case replaces that file.
  ASSERT_EQ(DosCreate(fixture::TestHost(), "ALIAS.LST", &h), DosOk);
  DosClose(fixture::TestHost(), h);
  // The three bytes written earlier must be gone: the create emptied the old file under its old
  // name.
  EXPECT_TRUE(fixture::ReadFileBytes(dir.File("alias.lst")).empty());
  EXPECT_FALSE(fixture::FileExists(dir.File("ALIAS.LST")));
  // A third spelling, matching neither the name on disk nor the one used to create, must delete
  // the same file.
  EXPECT_EQ(DosDelete(fixture::TestHost(), "Alias.Lst"), DosOk);
  EXPECT_FALSE(fixture::FileExists(dir.File("alias.lst")));
}

}  // namespace
}  // namespace platform
