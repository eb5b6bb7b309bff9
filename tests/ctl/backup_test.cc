// Backup's writing side in-process: the backup is written under a temporary
// name and renamed only when whole, so a name that is taken, a kill at any
// write (a real child process) or a full disk never leaves anything under a
// final name; copies keep their sources' modes and owners.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctl/access.h"
#include "datafile/report.h"
#include "faults/crashing_env.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/fixture.h"

namespace {

// Runs ctl::WriteBackup on real temporary folders and judges it by the folder path and message it
// hands back and by what then lies on disk. Most tests feed it the images built here through
// BackupFilesOf, then read the copies back byte by byte. Listing the parent folder is what exposes
// stray temporary names. The host argument decides how a run fails: the plain test host, one that
// kills its process at a chosen write, or one that reports a full disk. The last test goes a level
// lower, to the create call that refuses a taken name.
std::vector<ctl::FileImage> Images() {
  return {{"USER.SL2", {1, 2, 3}, {0600, 0, 0, true}},
          {"ALIAS.SL2", platform::ByteImage(70000, 7), {0644, 0, 0, true}}};
}

// Sorted because directory_iterator gives no fixed order; only direct children are listed, so a
// folder counts as one name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupWriteTest, WritesEveryImageIntoANewFolder) {
  fixture::TempDir dir;
  std::string folder, message;
  ASSERT_TRUE(ctl::WriteBackup(testbbs::Host(), platform::Text(dir.Path()), "new",
                               ctl::BackupFilesOf(Images()), folder, message))
      << message;
  EXPECT_EQ(folder, dir.File("new"));
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("new/USER.SL2")), fixture::Bytes({1, 2, 3}));
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("new/ALIAS.SL2")), fixture::Bytes(70000, 7));
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"new"}) << "a temporary name is left";
}

TEST(BackupWriteTest, AnExistingFolderIsNeverWrittenInto) {
  fixture::TempDir dir;
  std::filesystem::create_directory(dir.File("old"));
  fixture::WriteFileBytes(dir.File("old/USER.SL2"), {9});
  std::filesystem::create_directory(dir.File("old-2"));  // empty: a rename could replace it
  std::string folder, message;
  ASSERT_TRUE(ctl::WriteBackup(testbbs::Host(), platform::Text(dir.Path()), "old",
                               ctl::BackupFilesOf(Images()), folder, message))
      << message;
  // Both "old" and "old-2" are taken, the second although it is empty, so the suffix moves on to
  // 3.
  EXPECT_EQ(folder, dir.File("old-3"));
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("old/USER.SL2")), fixture::Bytes({9}));
  EXPECT_FALSE(fixture::FileExists(dir.File("old/ALIAS.SL2")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("old-2")));
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("old-3/USER.SL2")), fixture::Bytes({1, 2, 3}));
}

TEST(BackupWriteTest, CopiesKeepTheirSourcesModesAndOwners) {
  struct Case {
    uint32_t mode, owner, group;
  };
  const std::vector<Case> cases = {
      {0600, 0, 0}, {0640, 0, 65534}, {0644, 65534, 65534}, {0400, 0, 0}};
  fixture::TempDir dir;
  for (const Case& c : cases) {
    // The mode is traced in decimal: 0600 shows as 384.
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
    std::vector<ctl::FileImage> images = {{"USER.SL2", {1}, {c.mode, c.owner, c.group, true}}};
    std::string folder, message;
    ASSERT_TRUE(ctl::WriteBackup(testbbs::Host(), platform::Text(dir.Path()), "b",
                                 ctl::BackupFilesOf(images), folder, message))
        << message;
    struct stat st;
    // The returned folder must be used here: all cases share one parent, so "b" is already taken
    // from the second case on.
    ASSERT_EQ(::stat((folder + "/USER.SL2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // Only root may give files to other owners, so an ordinary run checks modes alone.
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.group);
    }
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "other users may enter the backup folder";
  }
}

TEST(BackupWriteTest, AKillAtAnyWriteLeavesNothingUnderAFinalName) {
  fixture::TempDir dir;
  bool completed = false;
  // Each round kills one write later, until k exceeds the number of writes and the child finishes;
  // the bound of 100 stops a backup that never does.
  for (int k = 1; k < 100 && !completed; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    pid_t child = fixture::Spawn([&] {
      faults::CrashingEnv crashing(k, faults::Tear::Half);
      std::string folder, message;
      return ctl::WriteBackup(crashing, platform::Text(dir.Path()), "b",
                              ctl::BackupFilesOf(Images()), folder, message)
                 ? 0
                 : 1;
    });
    int status = fixture::WaitFor(child);
    ASSERT_TRUE(status == faults::kKilled || status == 0) << status;
    completed = status == 0;
    for (const std::string& name : Entries(dir.Path())) {
      // Killed rounds share the folder, so their partial folders pile up and are allowed; rfind
      // from position 0 is a prefix test.
      if (name.rfind("b.partial-", 0) == 0) continue;
      // The finishing round must get plain "b", not a suffixed name, so leftover partial folders
      // do not count as taking it.
      EXPECT_TRUE(completed && name == "b") << name << " holds a backup cut short";
    }
  }
  ASSERT_TRUE(completed) << "the backup never finished";
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("b/ALIAS.SL2")), fixture::Bytes(70000, 7));
}

TEST(BackupWriteTest, AFullDiskLeavesNothingAndSaysSo) {
  struct Case {
    const char* name;
    bool tmpfs;  // else an Env that answers every write "disk full"
  };
  for (const Case& c : {Case{"a small tmpfs", true}, Case{"a disk full Env", false}}) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::FaultEnv full;
    if (c.tmpfs) {
      // Mounting needs privileges, so a refusal skips this case rather than failing it. The 16 KB
      // limit is far below the 110003 bytes of the three images.
      if (::mount("tarnwick-test", dir.Path().c_str(), "tmpfs", 0, "size=16k") != 0) {
        std::printf("no tmpfs can be mounted here: the small disk is not tried\n");
        continue;
      }
    } else {
      full.Inject({fixture::FaultOp::Write, 1, platform::DosDiskFull, true});
    }
    platform::Env& host = c.tmpfs ? testbbs::Host() : static_cast<platform::Env&>(full);
    std::string folder, message;
    std::vector<ctl::FileImage> images = Images();
    images.push_back({"CONFIG.SL2", platform::ByteImage(40000, 1), {0644, 0, 0, true}});
    bool written = ctl::WriteBackup(host, platform::Text(dir.Path()), "b",
                                    ctl::BackupFilesOf(images), folder, message);
    EXPECT_FALSE(written);
    EXPECT_NE(message.find("disk full"), std::string::npos) << message;
    EXPECT_NE(message.find("no backup taken"), std::string::npos) << message;
    EXPECT_EQ(message.find('\\'), std::string::npos) << message;
    // Must run before the unmount, which would uncover the empty folder underneath and make this
    // pass whatever was left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "something was left behind";
    if (c.tmpfs) {
      // Unmounting fails while a file on the mount is open, so this also shows that the failed
      // backup closed its handles.
      EXPECT_EQ(::umount(dir.Path().c_str()), 0);
    }
  }
}

TEST(BackupWriteTest, CreateNewRefusesAnExistingFile) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("KEEP.DAT"), {5, 5});
  platform::Handle handle = platform::kNoHandle;
  // Asks in lower case for a file stored in upper case: the name must count as taken whatever its
  // case, even where the file system tells the two apart.
  EXPECT_EQ(platform::DosCreateNew(testbbs::Host(), platform::Text(dir.File("keep.dat")), &handle),
            platform::DosFileExists);
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("KEEP.DAT")), fixture::Bytes({5, 5}));
}

}  // namespace
