// MemEnv: files live in memory under case-blind names and never reach the host;
// transfers, errors and locks answer as the host's Env does, locks by
// open-file-description rules.
#include "platform/mem_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "support/fixture.h"

namespace platform {
namespace {

// Exercises an in-memory file system purely through its DOS-style calls, checking return codes,
// transfer counts and final contents. Each test, and each row of a table, builds its own MemEnv
// over PosixEnv(), so no file, folder or lock carries over from one case to the next. Contents go
// in by PutFile or by a created handle, the calls under test work on handles, and GetFile reads
// the result back without one.
TEST(MemEnv, FilesLiveInMemoryUnderCaseBlindNames) {
  fixture::TempDir dir;
  MemEnv env(PosixEnv());
  const std::string path = dir.File("DATA\\USER.SL2");
  Handle h = kNoHandle;
  // Nothing has made the DATA folder, here or on the host, so Create has to succeed without its
  // parent.
  ASSERT_EQ(env.Create(path, &h), DosOk);
  // 70000 bytes are more than a uint16_t count can carry (65535), so the file is written in two
  // pieces and its size and offsets pass 16 bits.
  std::vector<uint8_t> bytes(70000);
  // The pattern repeats every 256 bytes, and 40000 is no multiple of that: byte 40000 holds 192
  // where byte 0 holds 0, so a second piece written at the wrong place shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  uint16_t done = 0;
  ASSERT_EQ(env.PositionedWrite(h, bytes.data(), 0, 40000, &done, true), DosOk);
  ASSERT_EQ(env.PositionedWrite(h, bytes.data() + 40000, 40000, 30000, &done, true), DosOk);
  ASSERT_EQ(env.Close(h), DosOk);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a file reached the host";

  // The separator differs from the created name as well as the case; both spellings must lead to
  // one file.
  ASSERT_EQ(env.Open(dir.File("data/user.sl2"), Access::ReadOnly, &h), DosOk);
  int32_t size = 0;
  ASSERT_EQ(env.FileSize(h, &size), DosOk);
  EXPECT_EQ(size, 70000);
  std::vector<uint8_t> back(100);
  // 69950 + 100 would end at 70050, 50 bytes past the end. The read still answers DosOk and
  // reports the shortfall only through done.
  ASSERT_EQ(env.Seek(h, 69950), DosOk);
  ASSERT_EQ(env.Read(h, back.data(), 100, &done), DosOk);
  EXPECT_EQ(done, 50);  // short at the end of the file
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 50, bytes.begin() + 69950));
  EXPECT_EQ(env.Close(h), DosOk);
  std::vector<uint8_t> whole;
  ASSERT_TRUE(env.GetFile(path, &whole));
  EXPECT_EQ(whole, bytes);
}

TEST(MemEnv, AnswersAsTheHostDoes) {
  struct Case {
    const char* name;
    std::function<uint16_t(MemEnv&)> call;
    uint16_t expected;
  };
  // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. The
  // handle stays open until the row's env goes away.
  auto opened = [](MemEnv& env, Access access) {
    Handle h = kNoHandle;
    EXPECT_EQ(env.Open("F", access, &h), DosOk);
    return h;
  };
  const std::vector<Case> cases = {
      {"open a missing file",
       [](MemEnv& e) {
         Handle h;
         return e.Open("NONE", Access::ReadWrite, &h);
       },
       DosFileNotFound},
      {"create new over a file",
       [](MemEnv& e) {
         Handle h;
         // Only "F" was put there, so DosFileExists depends on the case-blind match.
         return e.CreateNew("f", &h);
       },
       DosFileExists},
      {"write through a read-only handle",
       [&](MemEnv& e) {
         uint16_t done = 0;
         return e.Write(opened(e, Access::ReadOnly), "x", 1, &done);
       },
       DosAccessDenied},
      {"read through an append handle",
       [](MemEnv& e) {
         Handle h;
         e.OpenAppend("F", &h);
         char c;
         uint16_t done = 0;
         return e.Read(h, &c, 1, &done);
       },
       DosAccessDenied},
      {"seek before the start", [&](MemEnv& e) { return e.Seek(opened(e, Access::ReadWrite), -1); },
       DosInvalidFunction},
      {"a handle never opened", [](MemEnv& e) { return e.Close(77); }, DosInvalidHandle},
      {"delete a missing file", [](MemEnv& e) { return e.Delete("NONE"); }, DosFileNotFound},
      {"make a folder twice",
       [](MemEnv& e) {
         // The first result is dropped; the second call, in the other case, is the one judged.
         e.MakeFolder("D");
         return e.MakeFolder("d");
       },
       DosFileExists},
      {"remove a folder that holds a file",
       [](MemEnv& e) {
         Handle h;
         e.MakeFolder("D");
         e.Create("D\\X", &h);
         return e.RemoveFolder("D");
       },
       DosAccessDenied},
      {"find a folder as a file",
       [](MemEnv& e) {
         int32_t size = 0;
         e.MakeFolder("D");
         // The name matches the folder exactly, so the refusal comes from its being a folder and
         // not from a failed lookup.
         return e.FindFirst("D", &size);
       },
       DosFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env(PosixEnv());
    // Several rows make the folder "D" and need it absent at their start, which the fresh env
    // gives them.
    ASSERT_TRUE(env.PutFile("F", {1, 2, 3}));
    EXPECT_EQ(c.call(env), c.expected);
  }
}

TEST(MemEnv, AppendsLandAtTheEnd) {
  MemEnv env(PosixEnv());
  ASSERT_TRUE(env.PutFile("LOG", {'a'}));
  Handle h = kNoHandle;
  ASSERT_EQ(env.OpenAppend("log", &h), DosOk);
  uint16_t done = 0;
  // The seek must succeed yet have no say in where the write lands: at position 0, "bc" would
  // overwrite the 'a' and leave "bc" instead of "abc".
  ASSERT_EQ(env.Seek(h, 0), DosOk);
  ASSERT_EQ(env.Write(h, "bc", 2, &done), DosOk);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(env.GetFile("LOG", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(MemEnv, LocksFollowOpenFileDescriptions) {
  struct Case {
    const char* name;
    Access first, second;
    bool duplicate;  // the second handle is a duplicate of the first
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"two writers", Access::ReadWrite, Access::ReadWrite, false, DosLockViolation},
      {"a reader against a writer", Access::ReadWrite, Access::ReadOnly, false, DosLockViolation},
      {"a writer against a reader", Access::ReadOnly, Access::ReadWrite, false, DosLockViolation},
      {"two readers", Access::ReadOnly, Access::ReadOnly, false, DosOk},
      {"a duplicate shares the lock", Access::ReadWrite, Access::ReadWrite, true, DosOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env(PosixEnv());
    ASSERT_TRUE(env.PutFile("F", ByteImage(24, 0)));
    Handle a = kNoHandle, b = kNoHandle;
    ASSERT_EQ(env.Open("F", c.first, &a), DosOk);
    // A duplicate row ignores c.second, since the new handle shares the description that a already
    // opened.
    ASSERT_EQ(c.duplicate ? env.Duplicate(a, &b) : env.Open("F", c.second, &b), DosOk);
    ASSERT_EQ(env.Lock(a, false, 0, 12), DosOk);
    // Bytes 4 to 7 lie inside a's 0 to 11. The access of the handles decides: two read-only ones
    // share the range, while a read-write one on either side conflicts.
    EXPECT_EQ(env.Lock(b, false, 4, 4), c.expected);
    EXPECT_EQ(env.Lock(b, false, 12, 12), DosOk) << "a range beside the lock is free";
    // Closing the last handle of the first description lets its lock go.
    if (!c.duplicate) {
      // Duplicates are left out because b would keep the description, and so the lock, alive. In
      // the two readers row b already holds 4 to 7, and its own lock must not refuse the wider
      // range.
      ASSERT_EQ(env.Close(a), DosOk);
      EXPECT_EQ(env.Lock(b, false, 0, 12), DosOk);
    }
    // Starts as true so that the check below proves the call wrote an answer, even though b itself
    // holds locks in the range.
    bool held = true;
    EXPECT_EQ(env.ForeignLockHeld(b, 0, 24, &held), DosOk);
    EXPECT_FALSE(held) << "no other process can hold a lock on a memory file";
  }
}

}  // namespace
}  // namespace platform
