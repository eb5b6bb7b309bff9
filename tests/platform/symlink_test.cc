// Symbolic links planted by another user (real links, owned by another uid):
// appends and exclusive creates never follow one; a create that replaces a file
// follows one only under the protected-symlinks rule, whatever the host's
// setting; the case-blind name match never picks another user's link; files
// made for user names are private to their creator.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fixture.h"

namespace platform {
namespace {

constexpr uid_t kOther = 65534;  // nobody
constexpr uid_t kThird = 12345;  // a user with no account

class Symlinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    target_ = victim_.File("victim");
    fixture::WriteFileBytes(target_, {'k', 'e', 'e', 'p'});
  }
  // A link at folder/name to the victim, owned by owner.
  void Plant(const std::string& folder, const std::string& name, uid_t owner) {
    std::string link = folder + "/" + name;
    ASSERT_EQ(::symlink(target_.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  }
  // A folder that everyone may write, sticky as /tmp is, owned by owner.
  std::string SharedFolder(uid_t owner) {
    std::string folder = dir_.File("shared" + std::to_string(owner));
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    return folder;
  }
  bool VictimKept() {
    return fixture::ReadFileBytes(target_) == fixture::Bytes({'k', 'e', 'e', 'p'});
  }
  uint16_t WriteThrough(const std::function<uint16_t(Handle*)>& open) {
    Handle h = kNoHandle;
    uint16_t code = open(&h);
    if (code != DosOk) return code;
    uint16_t done = 0;
    PosixEnv()->Write(h, "LEAK", 4, &done);
    PosixEnv()->Close(h);
    return DosOk;
  }

  fixture::TempDir dir_, victim_;
  std::string target_;
};

TEST_F(Symlinks, AppendsAndNewFilesNeverFollowALink) {
  Plant(dir_.Path(), "XREF.LOG", kOther);
  Plant(dir_.Path(), "MINE.LOG", ::geteuid());
  for (const char* name : {"XREF.LOG", "MINE.LOG"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    EXPECT_NE(WriteThrough([&](Handle* h) { return PosixEnv()->OpenAppend(path, h); }), DosOk);
    EXPECT_EQ(WriteThrough([&](Handle* h) { return PosixEnv()->CreateNew(path, h); }),
              DosFileExists);
    EXPECT_TRUE(VictimKept());
  }
}

TEST_F(Symlinks, AReplacingCreateFollowsOnlyUnderTheProtectedRule) {
  struct Case {
    const char* name;
    uid_t folderOwner;
    bool sticky;
    uid_t linkOwner;
    bool followed;
  };
  const uid_t me = ::geteuid();
  const std::vector<Case> cases = {
      {"another user's link in a sticky shared folder", me, true, kOther, false},
      {"my own link in a sticky shared folder", me, true, me, true},
      {"the folder owner's link in its sticky shared folder", kOther, true, kOther, true},
      {"a third user's link in another's sticky shared folder", kOther, true, kThird, false},
      {"another user's link in an ordinary folder", me, false, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::WriteFileBytes(target_, {'k', 'e', 'e', 'p'});
    std::string folder = dir_.File("plain");
    if (c.sticky) {
      folder = SharedFolder(c.folderOwner);
    } else {
      std::filesystem::create_directory(folder);
    }
    Plant(folder, "REP.TXT", c.linkOwner);
    uint16_t code =
        WriteThrough([&](Handle* h) { return PosixEnv()->Create(folder + "/REP.TXT", h); });
    EXPECT_EQ(code, c.followed ? DosOk : DosAccessDenied);
    EXPECT_EQ(!VictimKept(), c.followed);
    std::filesystem::remove_all(folder);
  }
}

TEST_F(Symlinks, TheCaseBlindMatchNeverPicksAnotherUsersLink) {
  struct Case {
    const char* name;
    uid_t linkOwner;
    bool followed;
  };
  const std::vector<Case> cases = {{"another user's link", kOther, false},
                                   {"my own link", ::geteuid(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::WriteFileBytes(target_, {'k', 'e', 'e', 'p'});
    std::string folder = SharedFolder(::geteuid());
    Plant(folder, "rep.txt", c.linkOwner);
    ASSERT_EQ(WriteThrough([&](Handle* h) { return PosixEnv()->Create(folder + "/REP.TXT", h); }),
              DosOk);
    EXPECT_EQ(!VictimKept(), c.followed);
    // Not followed: the report is a file of its own under the name typed.
    EXPECT_EQ(fixture::FileExists(folder + "/REP.TXT"), !c.followed);
    std::filesystem::remove_all(folder);
  }
}

TEST_F(Symlinks, FilesMadeForUserNamesArePrivate) {
  struct Case {
    const char* name;
    std::function<uint16_t(const std::string&, Handle*)> make;
  };
  const std::vector<Case> cases = {
      {"created new", [](const std::string& p, Handle* h) { return PosixEnv()->CreateNew(p, h); }},
      {"opened to append",
       [](const std::string& p, Handle* h) { return PosixEnv()->OpenAppend(p, h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string("made-") + c.name);
    ASSERT_EQ(WriteThrough([&](Handle* h) { return c.make(path, h); }), DosOk);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

}  // namespace
}  // namespace platform
