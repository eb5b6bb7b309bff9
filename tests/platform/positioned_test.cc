// Positioned transfers, the foreign-lock probe and read mappings through
// PosixEnv: transfers at a position that leave the current position alone, short
// reads at the end of the file, a real second process's lock refusing checked
// transfers and seen by the probe, and a mapping that follows a file as it grows
// and survives it shrinking.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/lock_holder.h"
#include "support/test_host.h"

namespace platform {
namespace {

fixture::Bytes Numbered(size_t size) {
  fixture::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

// Each case runs with the handle read through the host and through a mapping.
class Positioned : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    path_ = dir_.File("USER.SL2");
    content_ = Numbered(100000);
    fixture::WriteFileBytes(path_, content_);
    ASSERT_EQ(env_->Open(path_, Access::ReadWrite, &h_), DosOk);
    if (GetParam()) {
      ASSERT_EQ(env_->MapForReading(h_), DosOk);
    }
  }
  void TearDown() override { env_->Close(h_); }

  // Reads count bytes at position and checks them against content_.
  void ExpectRead(int32_t position, uint16_t count, uint16_t expectedDone, bool checkLocks) {
    std::vector<uint8_t> buffer(count + 1, 0xEE);
    uint16_t done = 999;
    ASSERT_EQ(env_->PositionedRead(h_, buffer.data(), position, count, &done, checkLocks), DosOk)
        << "at " << position;
    ASSERT_EQ(done, expectedDone) << "at " << position;
    for (uint16_t i = 0; i < done; ++i) {
      ASSERT_EQ(buffer[i], content_[position + i]) << "at " << position << "+" << i;
    }
    EXPECT_EQ(buffer[count], 0xEE) << "nothing past the count is touched";
  }

  // Shortens or lengthens the file through a descriptor of its own, as another
  // process would.
  void Resize(size_t size) {
    fixture::Bytes grown = Numbered(size);
    content_ = grown;
    int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, grown.data(), size, 0), static_cast<ssize_t>(size));
    ::close(fd);
  }

  fixture::TempDir dir_;
  std::string path_;
  fixture::Bytes content_;
  Env* env_ = PosixEnv();
  Handle h_ = kNoHandle;
};

TEST_P(Positioned, ReadsAtThePositionAndLeavesTheCurrentPositionAlone) {
  ASSERT_EQ(env_->Seek(h_, 10), DosOk);
  struct Case {
    int32_t position;
    uint16_t count, done;
  } cases[] = {
      {0, 12, 12},      {268, 100, 100}, {4095, 2, 2},   {65000, 5000, 5000}, {99990, 10, 10},
      {99990, 100, 10}, {100000, 10, 0}, {200000, 1, 0}, {50, 0, 0},
  };
  for (const Case& c : cases) {
    ExpectRead(c.position, c.count, c.done, false);
    ExpectRead(c.position, c.count, c.done, true);
  }
  char byte = 0;
  uint16_t done = 0;
  ASSERT_EQ(env_->Read(h_, &byte, 1, &done), DosOk);
  EXPECT_EQ(static_cast<uint8_t>(byte), content_[10]);
  EXPECT_EQ(env_->PositionedRead(h_, &byte, -1, 1, &done, true), DosInvalidFunction);
}

TEST_P(Positioned, WritesAtThePositionAndReadsSeeThemAtOnce) {
  const char text[] = "HELLO";
  uint16_t done = 0;
  ASSERT_EQ(env_->PositionedWrite(h_, text, 1000, 5, &done, true), DosOk);
  EXPECT_EQ(done, 5);
  // Past the end: the file grows, and a mapped read follows it.
  ASSERT_EQ(env_->PositionedWrite(h_, text, 100000, 5, &done, false), DosOk);
  std::copy(text, text + 5, content_.begin() + 1000);
  content_.insert(content_.end(), text, text + 5);
  ExpectRead(998, 10, 10, false);
  ExpectRead(99998, 10, 7, true);
  EXPECT_EQ(fixture::ReadFileBytes(path_), content_);
}

TEST_P(Positioned, ForeignLockRefusesCheckedTransfersAndTheProbeSeesIt) {
  fixture::LockHolder holder(path_, 5000, 100, fixture::HolderKind::Ofd);
  struct Case {
    const char* what;
    int32_t position;
    uint16_t count;
    bool refused;
  } cases[] = {
      {"across the start", 4990, 20, true}, {"inside", 5050, 10, true},
      {"on the last byte", 5099, 1, true},  {"right before", 4900, 100, false},
      {"right after", 5100, 100, false},
  };
  for (const Case& c : cases) {
    char buffer[100];
    uint16_t done = 99;
    uint16_t expected = c.refused ? DosLockViolation : DosOk;
    EXPECT_EQ(env_->PositionedRead(h_, buffer, c.position, c.count, &done, true), expected)
        << c.what;
    EXPECT_EQ(done, c.refused ? 0 : c.count) << c.what;
    EXPECT_EQ(env_->PositionedWrite(h_, buffer, c.position, c.count, &done, true), expected)
        << c.what;
    bool held = !c.refused;
    EXPECT_EQ(env_->ForeignLockHeld(h_, c.position, c.count, &held), DosOk) << c.what;
    EXPECT_EQ(held, c.refused) << c.what;
    // Unchecked, the transfer goes through: the caller has probed.
    EXPECT_EQ(env_->PositionedRead(h_, buffer, c.position, c.count, &done, false), DosOk) << c.what;
    EXPECT_EQ(done, c.count) << c.what;
  }
  bool held = false;
  EXPECT_EQ(env_->ForeignLockHeld(h_, 268, 0x7FFFFFFF - 268, &held), DosOk);
  EXPECT_TRUE(held) << "a probe over the whole file";
  EXPECT_EQ(env_->ForeignLockHeld(h_, 5000, 0, &held), DosOk);
  EXPECT_FALSE(held) << "an empty range";
  holder.Release();
  EXPECT_EQ(env_->ForeignLockHeld(h_, 0, 0x7FFFFFFF, &held), DosOk);
  EXPECT_FALSE(held);
}

TEST_P(Positioned, OwnLockThroughAnotherHandleIsNotForeign) {
  Handle second;
  ASSERT_EQ(env_->Open(path_, Access::ReadWrite, &second), DosOk);
  ASSERT_EQ(env_->Lock(second, false, 0, 12), DosOk);
  bool held = true;
  EXPECT_EQ(env_->ForeignLockHeld(h_, 0, 0x7FFFFFFF, &held), DosOk);
  EXPECT_FALSE(held);
  ExpectRead(0, 100, 100, true);
  {
    // Another process's lock beyond ours is still seen.
    fixture::LockHolder holder(path_, 300, 10, fixture::HolderKind::Classic);
    EXPECT_EQ(env_->ForeignLockHeld(h_, 0, 0x7FFFFFFF, &held), DosOk);
    EXPECT_TRUE(held);
    char buffer[20];
    uint16_t done = 0;
    EXPECT_EQ(env_->PositionedRead(h_, buffer, 295, 20, &done, true), DosLockViolation);
  }
  env_->Close(second);
}

TEST_P(Positioned, FileThatGrowsAndShrinksUnderneathGivesShortReadsNeverAFault) {
  ExpectRead(90000, 1000, 1000, false);
  Resize(300000);
  ExpectRead(250000, 1000, 1000, false);
  // Cut to less than a page: every later page of a stale mapping is gone.
  Resize(1000);
  ExpectRead(250000, 1000, 0, false);
  ExpectRead(90000, 100, 0, true);
  ExpectRead(900, 200, 100, false);
  ExpectRead(0, 1000, 1000, false);
  // Emptied, then written again.
  Resize(0);
  ExpectRead(0, 10, 0, false);
  Resize(20000);
  ExpectRead(19990, 10, 10, false);
}

INSTANTIATE_TEST_SUITE_P(Reads, Positioned, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Mapped" : "ThroughHandle";
                         });

// The DOS-shaped calls reach the current Env, through a wrapper, with every
// argument: the lock check asked for is the one made.
TEST(PositionedDosCalls, ForwardThroughTheCurrentEnv) {
  fixture::TempDir dir;
  std::string path = dir.File("ALIAS.SL2");
  fixture::WriteFileBytes(path, Numbered(5000));
  EnvWrapper wrapper(PosixEnv());
  fixture::SetTestHost(&wrapper);
  Handle h;
  ASSERT_EQ(DosOpen(fixture::TestHost(), Text(path), &h), DosOk);
  EXPECT_EQ(DosMapForReading(fixture::TestHost(), h), DosOk);
  fixture::LockHolder holder(path, 100, 10, fixture::HolderKind::Ofd);
  uint8_t buffer[20] = {};
  uint16_t done = 0;
  EXPECT_EQ(DosReadAt(fixture::TestHost(), h, buffer, 95, 10, &done, true), DosLockViolation);
  EXPECT_EQ(DosWriteAt(fixture::TestHost(), h, buffer, 105, 10, &done, true), DosLockViolation);
  EXPECT_EQ(DosReadAt(fixture::TestHost(), h, buffer, 4995, 10, &done, false), DosOk);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(buffer[0], Numbered(5000)[4995]);
  EXPECT_EQ(DosWriteAt(fixture::TestHost(), h, "AB", 200, 2, &done, true), DosOk);
  EXPECT_EQ(done, 2);
  bool held = false;
  EXPECT_EQ(DosForeignLockHeld(fixture::TestHost(), h, 0, 5000, &held), DosOk);
  EXPECT_TRUE(held);
  EXPECT_EQ(DosForeignLockHeld(fixture::TestHost(), h, 110, 4890, &held), DosOk);
  EXPECT_FALSE(held);
  DosClose(fixture::TestHost(), h);
  held = false;
  EXPECT_EQ(DosForeignLockHeld(fixture::TestHost(), h, 0, 5000, &held), DosInvalidHandle);
  EXPECT_TRUE(held) << "an error counts as a lock, so the caller checks every transfer";
  fixture::SetTestHost(nullptr);
  EXPECT_EQ(fixture::ReadFileBytes(path)[200], 'A');
}

TEST(ReadMapping, RefusedForAnythingButAFileAndReadsGoOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(PosixEnv()->MapForReading(fds[0]), DosInvalidFunction);
  ::close(fds[0]);
  ::close(fds[1]);
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("data"), {1, 2, 3});
  Handle h;
  ASSERT_EQ(PosixEnv()->Open(dir.File("data"), Access::ReadWrite, &h), DosOk);
  ASSERT_EQ(PosixEnv()->MapForReading(h), DosOk);
  ASSERT_EQ(PosixEnv()->MapForReading(h), DosOk) << "twice is once";
  PosixEnv()->Close(h);
  // A new file on the same descriptor number is not read through the old mapping.
  fixture::WriteFileBytes(dir.File("other"), {9, 8, 7});
  ASSERT_EQ(PosixEnv()->Open(dir.File("other"), Access::ReadWrite, &h), DosOk);
  uint8_t buffer[3] = {};
  uint16_t done = 0;
  ASSERT_EQ(PosixEnv()->PositionedRead(h, buffer, 0, 3, &done, true), DosOk);
  EXPECT_EQ(buffer[0], 9);
  PosixEnv()->Close(h);
}

// A bulk read of a file of several pieces: the bytes at every position and
// count (a count past the end comes back short, with the bytes there are), and
// a handle that is no file is refused with its DOS code.
TEST(BulkRead, GivesTheBytesInPiecesAndIsShortAtTheEnd) {
  fixture::TempDir dir;
  const std::string path = dir.File("USER.SL2");
  const fixture::Bytes content = Numbered(size_t{21} << 20);  // several pieces
  fixture::WriteFileBytes(path, content);
  Env* env = PosixEnv();
  Handle h = 0;
  ASSERT_EQ(env->Open(path, Access::ReadOnly, &h), DosOk);
  const auto size = static_cast<int64_t>(content.size());
  struct Case {
    int64_t position, count, done;
  };
  for (const Case& c :
       {Case{0, size, size}, Case{4093, size - 8000, size - 8000}, Case{size - 10, 100, 10},
        Case{size, 5, 0}, Case{0, 0, 0}, Case{123, size, size - 123}}) {
    SCOPED_TRACE(std::to_string(c.position) + " + " + std::to_string(c.count));
    std::vector<uint8_t> buffer(static_cast<size_t>(c.count) + 1, 0xEE);
    int64_t done = -1;
    ASSERT_EQ(env->BulkRead(h, buffer.data(), c.position, c.count, &done), DosOk);
    ASSERT_EQ(done, c.done);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + done,
                           content.begin() + static_cast<ptrdiff_t>(c.position)));
    EXPECT_EQ(buffer[static_cast<size_t>(c.count)], 0xEE) << "nothing past the count is touched";
  }
  env->Close(h);
  int64_t done = -1;
  uint8_t byte = 0;
  EXPECT_EQ(env->BulkRead(h, &byte, 0, 1, &done), DosInvalidHandle);
  EXPECT_EQ(done, 0);
}

}  // namespace
}  // namespace platform
