// Byte-range locks between real processes: a forked holder (support/lock_holder.h)
// keeps a lock until told to let go or killed, while this process tries locks
// and transfers, classic and appending.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/lock_holder.h"

namespace platform {
namespace {

using fixture::HolderKind;
using Holder = fixture::LockHolder;

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("USER.SL2");
    fixture::WriteFileBytes(path_, fixture::Bytes(100, 0x41));
    ASSERT_EQ(env_->Open(path_, Access::ReadWrite, &h_), DosOk);
  }
  void TearDown() override { env_->Close(h_); }

  uint16_t TryLock(uint32_t offset, uint32_t length) {
    uint16_t rc = env_->Lock(h_, false, offset, length);
    if (rc == DosOk) env_->Lock(h_, true, offset, length);
    return rc;
  }
  uint16_t Transfer(bool write, int32_t position, uint16_t count, uint16_t* done) {
    EXPECT_EQ(env_->Seek(h_, position), DosOk);
    char buffer[64] = {};
    return write ? env_->Write(h_, buffer, count, done) : env_->Read(h_, buffer, count, done);
  }

  fixture::TempDir dir_;
  std::string path_;
  Env* env_ = PosixEnv();
  Handle h_ = kNoHandle;
};

TEST_F(Locks, HeldRangeRefusesLocksAndTransfersThatOverlapIt) {
  Holder holder(path_, 10, 10, HolderKind::Ofd);
  struct Case {
    const char* what;
    bool write;
    int32_t position;
    uint16_t count;
    uint16_t expected;
  } transfers[] = {
      {"read across the start", false, 5, 10, DosLockViolation},
      {"read inside", false, 12, 2, DosLockViolation},
      {"write on the last byte", true, 19, 1, DosLockViolation},
      {"read before", false, 0, 10, DosOk},
      {"write after", true, 20, 30, DosOk},
      {"empty read inside", false, 15, 0, DosOk},
  };
  for (const Case& c : transfers) {
    uint16_t done = 99;
    EXPECT_EQ(Transfer(c.write, c.position, c.count, &done), c.expected) << c.what;
    EXPECT_EQ(done, c.expected == DosOk ? c.count : 0) << c.what;
  }
  EXPECT_EQ(TryLock(10, 10), DosLockViolation);
  EXPECT_EQ(TryLock(0, 11), DosLockViolation);
  EXPECT_EQ(TryLock(19, 5), DosLockViolation);
  EXPECT_EQ(TryLock(0, 10), DosOk);
  EXPECT_EQ(TryLock(20, 12), DosOk);

  holder.Release();
  EXPECT_EQ(TryLock(10, 10), DosOk);
  uint16_t done;
  EXPECT_EQ(Transfer(false, 5, 10, &done), DosOk);
}

TEST_F(Locks, LockSurvivesTheHolderClosingASecondHandle) {
  Holder holder(path_, 0, 12, HolderKind::OfdAfterSecondHandle);
  EXPECT_EQ(TryLock(0, 12), DosLockViolation);
  uint16_t done;
  EXPECT_EQ(Transfer(false, 0, 12, &done), DosLockViolation);
}

TEST_F(Locks, KilledHolderReleasesItsLock) {
  Holder holder(path_, 0, 12, HolderKind::Ofd);
  EXPECT_EQ(TryLock(0, 12), DosLockViolation);
  holder.Kill();
  EXPECT_EQ(TryLock(0, 12), DosOk);
}

TEST_F(Locks, ClassicFcntlLockOfAnotherProcessConflicts) {
  Holder holder(path_, 0, 12, HolderKind::Classic);
  EXPECT_EQ(TryLock(0, 12), DosLockViolation);
  uint16_t done;
  EXPECT_EQ(Transfer(true, 4, 4, &done), DosLockViolation);
  EXPECT_EQ(Transfer(true, 12, 4, &done), DosOk);
}

TEST_F(Locks, OwnLockThroughAnotherHandleDoesNotBlockThisProcess) {
  // This process holds the header through h_ and reads through a second handle;
  // another process holds the bytes right after it.
  ASSERT_EQ(env_->Lock(h_, false, 0, 12), DosOk);
  Holder holder(path_, 12, 8, HolderKind::Ofd);
  Handle second;
  ASSERT_EQ(env_->Open(path_, Access::ReadWrite, &second), DosOk);
  char buffer[16];
  uint16_t done = 0;
  ASSERT_EQ(env_->Seek(second, 0), DosOk);
  EXPECT_EQ(env_->Read(second, buffer, 12, &done), DosOk);
  EXPECT_EQ(done, 12);
  ASSERT_EQ(env_->Seek(second, 4), DosOk);
  EXPECT_EQ(env_->Read(second, buffer, 10, &done), DosLockViolation);  // reaches byte 12
  env_->Close(second);
  // The lock belongs to h_'s open file description: another handle of this
  // process cannot take the same range.
  ASSERT_EQ(env_->Open(path_, Access::ReadWrite, &second), DosOk);
  EXPECT_EQ(env_->Lock(second, false, 0, 12), DosLockViolation);
  env_->Close(second);
  EXPECT_EQ(env_->Lock(h_, true, 0, 12), DosOk);
}

// A handle that appends (a log) has its bytes checked where they land: at the end
// of the file as it is when they are written, whoever appended since, not where
// the handle's last write left its position.
TEST_F(Locks, AppendedBytesAreCheckedAtTheEndWhereTheyLand) {
  const std::string log = dir_.File("XREF.LOG");
  fixture::WriteFileBytes(log, fixture::Bytes(10, 'a'));
  Handle h = kNoHandle;
  ASSERT_EQ(env_->OpenAppend(log, &h), DosOk);
  uint16_t done = 99;
  {
    Holder start(log, 0, 10, HolderKind::Ofd);  // only bytes already written
    EXPECT_EQ(env_->Write(h, "bbbbb", 5, &done), DosOk);
    EXPECT_EQ(done, 5);
  }
  // Another writer appends after it.
  int other = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, std::string(20, 'c').data(), 20), 20);
  ::close(other);
  {
    Holder end(log, 35, 5, HolderKind::Ofd);  // where the next bytes land
    EXPECT_EQ(env_->Write(h, "ddddd", 5, &done), DosLockViolation);
    EXPECT_EQ(done, 0);
  }
  {
    Holder afterOurs(log, 15, 5, HolderKind::Ofd);  // right after this handle's last bytes
    EXPECT_EQ(env_->Write(h, "ddddd", 5, &done), DosOk);
  }
  // This process's own lock at the end, through another handle, is no conflict.
  Handle second = kNoHandle;
  ASSERT_EQ(env_->Open(log, Access::ReadWrite, &second), DosOk);
  ASSERT_EQ(env_->Lock(second, false, 40, 5), DosOk);
  EXPECT_EQ(env_->Write(h, "eeeee", 5, &done), DosOk);
  EXPECT_EQ(env_->Lock(second, true, 40, 5), DosOk);
  env_->Close(second);
  env_->Close(h);
  fixture::Bytes expected(10, 'a');
  for (auto [c, n] : {std::pair<char, size_t>{'b', 5}, {'c', 20}, {'d', 5}, {'e', 5}}) {
    expected.insert(expected.end(), n, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(fixture::ReadFileBytes(log), expected);
}

}  // namespace
}  // namespace platform
