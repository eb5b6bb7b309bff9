// Backup's writing side in-process: the backup folder is created new and every
// file in it created new, so an existing folder or file is never overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ctl/access.h"
#include "platform/dos.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"

namespace {

std::vector<ctl::FileImage> Images() {
  return {{"USER.SL2", {1, 2, 3}}, {"ALIAS.SL2", std::vector<uint8_t>(70000, 7)}};
}

TEST(BackupWriteTest, WritesEveryImageIntoANewFolder) {
  fixture::TempDir dir;
  std::string message;
  ASSERT_TRUE(ctl::WriteBackup(testbbs::Host(), platform::Text(dir.File("new")), Images(), message))
      << message;
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("new/USER.SL2")), fixture::Bytes({1, 2, 3}));
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("new/ALIAS.SL2")), fixture::Bytes(70000, 7));
}

TEST(BackupWriteTest, AnExistingFolderIsNeverWrittenInto) {
  fixture::TempDir dir;
  std::filesystem::create_directory(dir.File("old"));
  fixture::WriteFileBytes(dir.File("old/USER.SL2"), {9});
  std::string message;
  EXPECT_FALSE(
      ctl::WriteBackup(testbbs::Host(), platform::Text(dir.File("old")), Images(), message));
  EXPECT_NE(message.find("exists already; nothing written"), std::string::npos) << message;
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("old/USER.SL2")), fixture::Bytes({9}));
  EXPECT_FALSE(fixture::FileExists(dir.File("old/ALIAS.SL2")));
}

TEST(BackupWriteTest, CreateNewRefusesAnExistingFile) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("KEEP.DAT"), {5, 5});
  platform::Handle handle = platform::kNoHandle;
  EXPECT_EQ(platform::DosCreateNew(testbbs::Host(), platform::Text(dir.File("keep.dat")), &handle),
            platform::DosFileExists);
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("KEEP.DAT")), fixture::Bytes({5, 5}));
}

}  // namespace
