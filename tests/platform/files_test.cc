// Files through PosixEnv: errno translation, open and create errors, short
// transfers, find-first, delete, duplicate handles and descriptor placement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/test_host.h"

namespace platform {
namespace {

// Several errno values share one DOS code, so the mapping cannot be turned back: EMFILE and ENFILE
// both give DosTooManyOpenFiles, and EACCES, EROFS and EISDIR all give DosAccessDenied. Zero maps
// to DosOk.
TEST(ErrnoMapping, EveryCodeTheCallersTest) {
  struct Case {
    int error;
    uint16_t dos;
  } cases[] = {
      {0, DosOk},
      {ENOENT, DosFileNotFound},
      {ENOTDIR, DosPathNotFound},
      {EMFILE, DosTooManyOpenFiles},
      {ENFILE, DosTooManyOpenFiles},
      {EACCES, DosAccessDenied},
      {EROFS, DosAccessDenied},
      {EISDIR, DosAccessDenied},
      {EBADF, DosInvalidHandle},
      {EAGAIN, DosLockViolation},
      {ENOLCK, DosSharingBufferExceeded},
      {EINVAL, DosInvalidFunction},
      {ENOSPC, DosDiskFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosErrorFromErrno(c.error), c.dos) << "errno " << c.error;
  }
}

// POSIX open reports ENOENT both for a missing file and for a missing folder above it, and the
// errno table turns ENOENT into DosFileNotFound. The nofolder rows still hold Open and Create to
// DosPathNotFound, so the errno table alone cannot give these answers.
TEST(Files, OpenAndCreateErrors) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("plain"), {1});
  struct Case {
    // A std::string built with an explicit length, because the last row's path holds a NUL: the
    // eight characters of USER.SL2, the NUL and an x make 10.
    std::string path;
    bool create;
    uint16_t expected;
  } cases[] = {
      {dir.File("missing.dat"), false, DosFileNotFound},
      {dir.File("nofolder/missing.dat"), false, DosPathNotFound},
      {dir.File("nofolder/new.dat"), true, DosPathNotFound},
      {dir.File("plain/below.dat"), false, DosPathNotFound},  // a file used as a folder
      {dir.Path(), false, DosAccessDenied},                   // a folder is not a file
      {std::string("USER.SL2\0x", 10), false, DosFileNotFound},
  };
  for (const Case& c : cases) {
    // A failing call must overwrite the handle with kNoHandle; starting from 77 shows that it did
    // not just leave the variable alone.
    Handle h = 77;
    uint16_t rc =
        c.create ? PosixEnv()->Create(c.path, &h) : PosixEnv()->Open(c.path, Access::ReadWrite, &h);
    EXPECT_EQ(rc, c.expected) << c.path;
    EXPECT_EQ(h, kNoHandle) << c.path;
  }
}

TEST(Files, ShortTransfersReturnTheirRealCounts) {
  fixture::TempDir dir;
  Env* env = PosixEnv();
  Handle h;
  ASSERT_EQ(env->Create(dir.File("data"), &h), DosOk);
  uint16_t done = 0;
  ASSERT_EQ(env->Write(h, "0123456789", 10, &done), DosOk);
  EXPECT_EQ(done, 10);
  int32_t size = 0;
  ASSERT_EQ(env->FileSize(h, &size), DosOk);
  EXPECT_EQ(size, 10);

  char buffer[16] = {};
  ASSERT_EQ(env->Seek(h, 6), DosOk);
  // Sixteen bytes are asked for at offset 6 of a 10-byte file, so done is 4 and the result is
  // still DosOk. A short read is no error: callers have to compare the count, which is 0 at the
  // end.
  ASSERT_EQ(env->Read(h, buffer, 16, &done), DosOk);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  ASSERT_EQ(env->Read(h, buffer, 16, &done), DosOk);  // at the end
  EXPECT_EQ(done, 0);
  ASSERT_EQ(env->Seek(h, 100), DosOk);  // beyond the end: the read comes up short
  ASSERT_EQ(env->Read(h, buffer, 5, &done), DosOk);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(env->Commit(h), DosOk);
  EXPECT_EQ(env->Close(h), DosOk);
  // Nothing is opened after the Close, so the number has not been handed out again and both calls
  // must be refused.
  EXPECT_EQ(env->Read(h, buffer, 5, &done), DosInvalidHandle);
  EXPECT_EQ(env->Close(h), DosInvalidHandle);
}

TEST(Files, CreateReplacesAndDuplicateSharesThePosition) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("data"), {9, 9, 9, 9});
  Env* env = PosixEnv();
  Handle h, d;
  ASSERT_EQ(env->Create(dir.File("data"), &h), DosOk);
  // Starts at -1 so that the 0 below has to come from FileSize, which shows that Create emptied
  // the four-byte file.
  int32_t size = -1;
  ASSERT_EQ(env->FileSize(h, &size), DosOk);
  EXPECT_EQ(size, 0);
  uint16_t done;
  ASSERT_EQ(env->Write(h, "abc", 3, &done), DosOk);
  ASSERT_EQ(env->Duplicate(h, &d), DosOk);
  EXPECT_NE(d, h);
  EXPECT_EQ(env->IdentityOf(d), env->IdentityOf(h));
  ASSERT_EQ(env->Write(d, "de", 2, &done), DosOk);  // continues where h stopped
  EXPECT_EQ(env->Close(d), DosOk);
  EXPECT_EQ(env->Close(h), DosOk);
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("data")), (fixture::Bytes{'a', 'b', 'c', 'd', 'e'}));
}

TEST(Files, FindFirstFindsOrdinaryFilesOnly) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("CONFIG.SL2"), fixture::Bytes(6858, 0));
  // An ASSERT, because without the folder the FOLDER check below would pass for the wrong reason:
  // a missing name gives DosFileNotFound too.
  ASSERT_EQ(::mkdir(dir.File("FOLDER").c_str(), 0755), 0);
  int32_t size = -1;
  EXPECT_EQ(PosixEnv()->FindFirst(dir.File("CONFIG.SL2"), &size), DosOk);
  EXPECT_EQ(size, 6858);
  EXPECT_EQ(PosixEnv()->FindFirst(dir.File("FOLDER"), &size), DosFileNotFound);
  EXPECT_EQ(PosixEnv()->FindFirst(dir.File("NONE.SL2"), &size), DosFileNotFound);
  EXPECT_EQ(PosixEnv()->FindFirst(dir.File("NODIR/X.SL2"), &size), DosPathNotFound);
}

TEST(Files, DeleteErasesTheNamedFile) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("ALIAS.LST"), {1});
  EXPECT_EQ(DosDelete(fixture::TestHost(), Text(dir.File("ALIAS.LST"))), DosOk);
  EXPECT_FALSE(fixture::FileExists(dir.File("ALIAS.LST")));
  EXPECT_EQ(DosDelete(fixture::TestHost(), Text(dir.File("ALIAS.LST"))), DosFileNotFound);
}

// In a child whose standard input and error are closed, a data file and its
// duplicate still land on 3 or above.
[[noreturn]] void OpenWithStandardStreamsClosed(const std::string& path) {
  ::close(0);
  ::close(2);
  // POSIX gives a new descriptor the lowest free number, so after the two closes a plain open
  // would return 0 and a plain dup 2.
  Handle h = kNoHandle;
  Handle d = kNoHandle;
  // Duplicate is tried only once Open has worked; the exit status then carries the verdict to the
  // parent.
  bool ok = PosixEnv()->Open(path, Access::ReadWrite, &h) == DosOk &&
            PosixEnv()->Duplicate(h, &d) == DosOk;
  ::_exit(ok && h >= 3 && d >= 3 ? 0 : 1);
}

TEST(Files, DataFileNeverBecomesAStandardStream) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("data"), {1});
  EXPECT_EXIT(OpenWithStandardStreamsClosed(dir.File("data")), ::testing::ExitedWithCode(0), "");
}

TEST(Environment, VariableLookup) {
  ::setenv("TARNWICK_TEST_VAR", "C:\\BBS", 1);
  EXPECT_EQ(DosGetVariable(fixture::TestHost(), "TARNWICK_TEST_VAR"), "C:\\BBS");
  ::unsetenv("TARNWICK_TEST_VAR");
  EXPECT_EQ(DosGetVariable(fixture::TestHost(), "TARNWICK_TEST_VAR"), "");
}

// The DOS facts come from the current Env: the host's, or a test's.
class OldSmallDos : public EnvWrapper {
 public:
  OldSmallDos() : EnvWrapper(PosixEnv()) {}
  DosVersion GetVersion() override { return {3, 30}; }
  uint32_t MaxAvail() override { return 1000; }
  uint32_t MemAvail() override { return 2000; }
};

TEST(DosFacts, VersionAndMemoryBudgetFollowTheEnv) {
  EXPECT_EQ(GetDosVersion(fixture::TestHost()).Value(), 622);
  EXPECT_EQ(MaxAvail(fixture::TestHost()), 500000u);
  EXPECT_EQ(MemAvail(fixture::TestHost()), 560000u);
  OldSmallDos old;
  fixture::SetTestHost(&old);
  EXPECT_EQ(GetDosVersion(fixture::TestHost()).major, 3);
  EXPECT_EQ(GetDosVersion(fixture::TestHost()).minor, 30);
  EXPECT_EQ(MaxAvail(fixture::TestHost()), 1000u);
  EXPECT_EQ(MemAvail(fixture::TestHost()), 2000u);
  // A null pointer brings back the default host, as the next two checks confirm. Without it later
  // tests would see DOS 3.30 through a pointer to a dead local object. The checks above are
  // EXPECTs, which carry on after a failure and so still reach this line.
  fixture::SetTestHost(nullptr);
  EXPECT_EQ(GetDosVersion(fixture::TestHost()).Value(), 622);
  EXPECT_EQ(MaxAvail(fixture::TestHost()), 500000u);
}

}  // namespace
}  // namespace platform
