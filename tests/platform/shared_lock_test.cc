// Read-only handles between real processes: a reader's header lock is shared,
// so it keeps out a writer's exclusive lock (a node's update) and is kept out by
// one, while two readers hold it together; a reader needs no write permission.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "support/lock_holder.h"

namespace platform {
namespace {

// A second process that opens path read-only and holds a shared lock on the
// header until told to let go.
class SharedHolder {
 public:
  explicit SharedHolder(const std::string& path) {
    pid_ = fixture::Spawn([&] {
      Handle h = kNoHandle;
      if (PosixEnv()->Open(path, Access::ReadOnly, &h) != DosOk) return 1;
      if (PosixEnv()->Lock(h, false, 0, 12) != DosOk) return 2;
      held_.Send();
      release_.Receive();
      return 0;
    });
    held = held_.ReceiveWithin(std::chrono::seconds(60));
  }
  ~SharedHolder() {
    release_.Send();
    fixture::WaitFor(pid_);
  }
  bool held = false;

 private:
  fixture::Pipe held_, release_;
  pid_t pid_ = -1;
};

uint16_t TryLock(const std::string& path, Access access) {
  Handle h = kNoHandle;
  uint16_t rc = PosixEnv()->Open(path, access, &h);
  if (rc != DosOk) return rc;
  rc = PosixEnv()->Lock(h, false, 0, 12);
  PosixEnv()->Close(h);
  return rc;
}

TEST(SharedLock, AReaderExcludesWritersButNotReaders) {
  fixture::TempDir dir;
  const std::string path = dir.File("USER.SL2");
  fixture::WriteFileBytes(path, fixture::Bytes(100, 0));
  {
    SharedHolder reader(path);
    ASSERT_TRUE(reader.held);
    EXPECT_EQ(TryLock(path, Access::ReadWrite), DosLockViolation) << "a node's update got in";
    EXPECT_EQ(TryLock(path, Access::ReadOnly), DosOk) << "two readers exclude each other";
  }
  {
    fixture::LockHolder writer(path, 0, 12, fixture::HolderKind::Ofd);
    EXPECT_EQ(TryLock(path, Access::ReadOnly), DosLockViolation) << "read during an update";
  }
  EXPECT_EQ(TryLock(path, Access::ReadOnly), DosOk);
}

// What another process's header lock does to this process's transfers of the
// header: a reader's shared lock holds off writes only; an update's holds off both.
TEST(SharedLock, OnlyAnUpdateKeepsReadersOut) {
  fixture::TempDir dir;
  const std::string path = dir.File("USER.SL2");
  fixture::WriteFileBytes(path, fixture::Bytes(100, 0));
  struct Expect {
    uint16_t read, write;
    bool held;
  };
  auto transfers = [&] {
    Handle h = kNoHandle;
    EXPECT_EQ(PosixEnv()->Open(path, Access::ReadWrite, &h), DosOk);
    uint8_t buffer[12] = {};
    uint16_t done = 0;
    Expect seen;
    seen.read = PosixEnv()->PositionedRead(h, buffer, 0, 12, &done, true);
    seen.write = PosixEnv()->PositionedWrite(h, buffer, 0, 12, &done, true);
    EXPECT_EQ(PosixEnv()->ForeignLockHeld(h, 0, 12, &seen.held), DosOk);
    PosixEnv()->Close(h);
    return seen;
  };
  {
    SCOPED_TRACE("beside a reader");
    SharedHolder reader(path);
    ASSERT_TRUE(reader.held);
    Expect seen = transfers();
    EXPECT_EQ(seen.read, DosOk);
    EXPECT_EQ(seen.write, DosLockViolation);
    EXPECT_FALSE(seen.held) << "a reader's lock taken for a node's update";
  }
  {
    SCOPED_TRACE("beside an update");
    fixture::LockHolder writer(path, 0, 12, fixture::HolderKind::Ofd);
    Expect seen = transfers();
    EXPECT_EQ(seen.read, DosLockViolation);
    EXPECT_EQ(seen.write, DosLockViolation);
    EXPECT_TRUE(seen.held);
  }
}

TEST(SharedLock, AReadOnlyFileOpensForReadingOnly) {
  fixture::TempDir dir;
  const std::string path = dir.File("USER.SL2");
  fixture::WriteFileBytes(path, fixture::Bytes(100, 0));
  // Run as a second user, who may read the file and not write it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  pid_t child = fixture::Spawn([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    Handle h = kNoHandle;
    if (PosixEnv()->Open(path, Access::ReadWrite, &h) != DosAccessDenied) return 11;
    if (PosixEnv()->Open(path, Access::ReadOnly, &h) != DosOk) return 12;
    if (PosixEnv()->Lock(h, false, 0, 12) != DosOk) return 13;
    uint8_t byte = 1;
    uint16_t done = 0;
    if (PosixEnv()->PositionedRead(h, &byte, 50, 1, &done, true) != DosOk || done != 1) return 14;
    return byte == 0 ? 0 : 15;
  });
  int status = fixture::WaitFor(child);
  if (status == 10) GTEST_SKIP() << "this machine lets no process become user nobody";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace platform
