// USER.SL2 and ALIAS.SL2 on fixture files laid out byte by byte: opening and its
// refusals, lookups by exact name, adding and deleting aliases with their checks,
// bytes carried through a write-back, the exit step and the held-open test.
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs_test_env.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/report.h"
#include "datafile/tree.h"
#include "platform/env.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"
#include "support/lock_refusing_env.h"

namespace {

using bbstest::BbsTest;
using fixture::Bytes;
using platform::Text;

const std::string kLongName = "BARTHOLOMEW Q. FITZGERALD";  // exactly 25 characters

// Records are numbered from 1 in the order listed here, and the tests rely on it: SMITH is user 3,
// the long name is user 4 and RAVEN is alias 2. SMITH, SMITHSON and SMITHY share a prefix, so a
// lookup that compared only the shorter length would hit the wrong record.
fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.users = {{"SMITHSON", "NIGHT HAWK"},
                  {"JOHN DOE", ""},
                  {"SMITH", "RAVEN"},
                  {kLongName, ""},
                  {"SMITHY", "BYTE RIDER"}};
  layout.aliases = {{"SMITHSON", "NIGHT HAWK"}, {"SMITH", "RAVEN"}, {"SMITHY", "BYTE RIDER"}};
  return layout;
}

// The tests based on this class lay out both files, act through the bbs calls and then judge the
// outcome mostly by reading the files' bytes again, so a change that stayed in memory or landed in
// the wrong place shows up.
class UserFilesTest : public BbsTest {
 protected:
  // Writes the files and then opens them, so any bytes a test wants altered before the open must
  // be prepared without this helper. A failed assertion here leaves only the helper; the calling
  // test runs on.
  void Open(const fixture::BbsSpec& layout) {
    fixture::WriteBbs(Dir(), layout);
    ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  }
  // Returns the bytes of record n as they are on disk now. The caller passes the record size, and
  // n must be at least 1 and lie within the file, as no range is checked.
  Bytes FileRecord(const std::string& name, uint16_t size, int32_t n) {
    Bytes all = fixture::ReadFileBytes(File(name));
    // Records start after the 12-byte file header and the 256-byte block behind it, 268 bytes in
    // all. User record 4 of 240 bytes therefore begins at 268 + 3 * 240 = 988.
    size_t at = 268 + static_cast<size_t>(n - 1) * size;
    return Bytes(all.begin() + at, all.begin() + at + size);
  }
};

TEST_F(UserFilesTest, OpenReadsTheAliasHeaderBlock) {
  Open(SmallBbs());
  EXPECT_TRUE(testbbs::Installed().Files.UserFile.isOpen);
  EXPECT_TRUE(testbbs::Installed().Files.AliasFile.isOpen);
  Bytes alias = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // The block kept in memory must equal the file from byte 12 on, just behind the file header.
  EXPECT_TRUE(std::equal(testbbs::Installed().Files.AliasHeaderBlock.begin(),
                         testbbs::Installed().Files.AliasHeaderBlock.end(), alias.begin() + 12));
  // NIGHT HAWK sorts between BYTE RIDER and RAVEN, so a balanced tree of the three has record 1 at
  // its root.
  EXPECT_EQ(fixture::RootOf(testbbs::Installed().Files.AliasFile), 1);
}

TEST_F(UserFilesTest, OpensFromDataPathOnAMappedDrive) {
  fixture::TempDir drive;
  // The folder is created as "bbs/Data" while the configuration below says BBS\DATA, so the open
  // succeeds only if the mapped path is matched without regard to letter case.
  std::filesystem::create_directories(drive.Path() + "/bbs/Data");
  fixture::WriteBbs(drive.Path() + "/bbs/Data", SmallBbs());
  bbstest::ScopedVariable driveC("TARNWICK_DRIVE_C", drive.Path());
  const std::string dataPath = "C:\\BBS\\DATA\\";
  testbbs::Installed().Config.Config.bytes[155] = static_cast<uint8_t>(dataPath.size());
  std::copy(dataPath.begin(), dataPath.end(),
            testbbs::Installed().Config.Config.bytes.begin() + 156);
  ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  // The file keeps the drive-letter path it was opened by, not the host path that the drive maps
  // to.
  EXPECT_EQ(testbbs::Installed().Files.UserFile.file.path.Str(), dataPath + "USER.SL2");
  bbs::UserRecord record;
  bbs::RecordNumber n = 0;
  // The returned status is dropped on purpose here and in the tests below; the record number tells
  // whether the name was found.
  static_cast<void>(bbs::FindUser(testbbs::Installed(), "SMITH", record, n));
  EXPECT_EQ(n, 3);
}

// An empty data path names the folder the configuration came from, so a BBS
// found through VEVIR opens its files there and not in the current folder.
TEST_F(UserFilesTest, EmptyDataPathOpensWhereTheConfigurationWasFound) {
  fixture::TempDir bbsFolder;
  fixture::WriteBbs(bbsFolder.Path(), SmallBbs());
  // A zero length byte makes the data path empty, whatever characters still follow it.
  testbbs::Installed().Config.Config.bytes[155] = 0;
  testbbs::Installed().Config.BbsDir = Text(bbsFolder.Path() + "/");
  ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  EXPECT_EQ(testbbs::Installed().Files.UserFile.file.path.Str(), bbsFolder.Path() + "/USER.SL2");
  bbs::UserRecord record;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindUser(testbbs::Installed(), "SMITH", record, n));
  EXPECT_EQ(n, 3);
}

// The result is 0 when the key sorts before the stored name, 1 when they are equal and 2 when it
// sorts after. A prefix sorts first, so SMITH against SMITHSON gives 0, while SMITHY gives 2
// because Y is above S. Characters compare by value: the m in Smith is above M, giving 2.
TEST_F(UserFilesTest, CompareNamesTable) {
  struct {
    const char* key;
    const char* stored;
    uint8_t result;
  } cases[] = {{"SMITH", "SMITHSON", 0},
               {"SMITHY", "SMITHSON", 2},
               {"SMITH", "SMITH", 1},
               {"Smith", "SMITH", 2},
               {"", "A", 0},
               {"A", "", 2}};
  for (const auto& c : cases) {
    bbs::UserRecord key, stored;
    // Each pair is put into both name fields, so one table checks the user order and the alias
    // order alike.
    key.SetRealName(c.key);
    stored.SetRealName(c.stored);
    key.SetAliasName(c.key);
    stored.SetAliasName(c.stored);
    EXPECT_EQ(bbs::CompareUserNames(key.Data(), stored.Data()), c.result) << c.key << c.stored;
    EXPECT_EQ(bbs::CompareAliasNames(key.Data(), stored.Data()), c.result) << c.key << c.stored;
  }
}

TEST_F(UserFilesTest, FindUserByExactName) {
  Open(SmallBbs());
  struct {
    std::string name;
    bbs::RecordNumber n;
  } cases[] = {
      {"SMITH", 3},  {"SMITHSON", 1}, {kLongName + "XXXXX", 4},  // cut to its first 25 characters
      {"Smith", 0},                                              // letter case matters
      {"SMITH ", 0}, {"NOBODY", 0}};
  for (const auto& c : cases) {
    bbs::UserRecord record;
    // The fill pattern makes a write to the record visible when nothing is found.
    record.bytes.fill(0x5C);
    // Starting from -1 shows that a miss really stores 0 and does not just leave the number alone.
    bbs::RecordNumber n = -1;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(c.name), record, n));
    EXPECT_EQ(n, c.n) << c.name;
    if (c.n == 0) {
      // Byte 17 is the length byte of the real name. A name has at most 25 characters, so a record
      // copied in from the fixture could not leave 0x5C there.
      EXPECT_EQ(record.bytes[17], 0x5C) << c.name << ": record left as it was";
    } else {
      Bytes stored = FileRecord("USER.SL2", 240, c.n);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), record.bytes.begin())) << c.name;
    }
  }
}

TEST_F(UserFilesTest, FindAliasByExactName) {
  Open(SmallBbs());
  bbs::AliasRecord record;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), "RAVEN", record, n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(record.RealName().Str(), "SMITH");
  // A miss must set the number back to 0, since n still holds 2 from the search before.
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), "raven", record, n));
  EXPECT_EQ(n, 0);
}

TEST_F(UserFilesTest, AddAliasRefusesARealName) {
  Open(SmallBbs());
  Bytes before = fixture::ReadFileBytes(File("ALIAS.SL2"));
  bbs::AliasRecord record;
  // The alias SMITH is not in the alias tree but is the real name of user 3, so only a search of
  // the user file can turn it down.
  record.SetRealName("JOHN DOE");
  record.SetAliasName("SMITH");
  bbs::AliasRecord asPrepared = record;
  bbs::RecordNumber n = -1;
  static_cast<void>(bbs::InsertAlias(testbbs::Installed(), record, n));
  EXPECT_EQ(n, 0);
  // Unlike the refusal of a duplicate alias, this one hands the caller's record back unchanged.
  EXPECT_EQ(record.bytes, asPrepared.bytes);
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")), before);
}

TEST_F(UserFilesTest, AddAliasRefusesADuplicateAndReturnsTheStoredRecord) {
  Open(SmallBbs());
  Bytes before = fixture::ReadFileBytes(File("ALIAS.SL2"));
  bbs::AliasRecord record;
  record.SetRealName("JOHN DOE");
  record.SetAliasName("RAVEN");
  bbs::RecordNumber n = -1;
  static_cast<void>(bbs::InsertAlias(testbbs::Installed(), record, n));
  EXPECT_EQ(n, 0);
  // The caller prepared the record for JOHN DOE. It now holds the stored owner of RAVEN, so a
  // caller must not go on using it as its own after this refusal.
  EXPECT_EQ(record.RealName().Str(), "SMITH");
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")), before);
}

TEST_F(UserFilesTest, AddAliasOnAnEmptyFreeListAppends) {
  fixture::BbsSpec layout;
  for (int i = 0; i < 10; ++i) {
    std::string owner = "USER " + std::to_string(i);
    // 7 and 10 share no factor, so the ten aliases are all different but out of order: 0, 7, 4, 1,
    // 8, 5, 2, 9, 6, 3.
    std::string alias = "ALIAS " + std::to_string((i * 7) % 10);
    layout.users.push_back({owner, alias});
    layout.aliases.push_back({owner, alias});
  }
  layout.users.push_back({"JOHN DOE", ""});
  Open(layout);
  bbs::AliasRecord record;
  record.SetRealName("JOHN DOE");
  record.SetAliasName("NEWCOMER");
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::InsertAlias(testbbs::Installed(), record, n));
  EXPECT_EQ(n, 11);
  // The file has room for 42 records, 4468 bytes, although the tree below counts only 11, so the
  // file size must not be taken for the number of aliases.
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")).size(), 268u + 42 * 100);

  bbs::AliasRecord found;
  bbs::RecordNumber m = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), "NEWCOMER", found, m));
  EXPECT_EQ(m, 11);
  EXPECT_EQ(found.RealName().Str(), "JOHN DOE");
  // Finding the new key proves only one path through the tree; the full check covers the order and
  // links of the rest as well.
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
  EXPECT_TRUE(report.Clean()) << (report.Texts().empty() ? "" : report.Texts()[0]);
  EXPECT_EQ(report.treeRecords, 11);
}

TEST_F(UserFilesTest, DeleteAliasFreesTheRecordKeepingItsNames) {
  Open(SmallBbs());
  Bytes before = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // A name that is not there must leave the file byte for byte as it was, header included.
  EXPECT_EQ(bbs::DeleteAlias(testbbs::Installed(), "NOBODY"), datafile::DeleteOutcome::NotFound);
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")), before);

  EXPECT_EQ(bbs::DeleteAlias(testbbs::Installed(), "RAVEN"), datafile::DeleteOutcome::Deleted);
  bbs::AliasRecord found;
  bbs::RecordNumber n = -1;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), "RAVEN", found, n));
  EXPECT_EQ(n, 0);
  Bytes after = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // The free list head is the 32-bit number at byte 8 of the file header.
  EXPECT_EQ(fixture::GetU32(after, 8), 2u);  // head of the free list
  Bytes freed = FileRecord("ALIAS.SL2", 100, 2);
  // A status byte of 255 marks the record as free. Both names stay readable in it, so code that
  // reads records directly has to test this byte and not the names.
  EXPECT_EQ(freed[0], 255);
  EXPECT_EQ(fixture::GetText(freed, 17), "SMITH");
  EXPECT_EQ(fixture::GetText(freed, 43), "RAVEN");
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
  EXPECT_TRUE(report.Clean()) << (report.Texts().empty() ? "" : report.Texts()[0]);
  // Three aliases were laid out: two remain in the tree and one is on the free list.
  EXPECT_EQ(report.treeRecords, 2);
  EXPECT_EQ(report.freeRecords, 1);
}

TEST_F(UserFilesTest, WriteBackCarriesEveryOtherByte) {
  Open(SmallBbs());
  Bytes before = fixture::ReadFileBytes(File("USER.SL2"));
  bbs::UserRecord record;
  static_cast<void>(bbs::ReadUser(testbbs::Installed(), 4, record));
  record.SetAliasName("ZED");
  static_cast<void>(bbs::WriteUser(testbbs::Installed(), 4, record));
  Bytes after = fixture::ReadFileBytes(File("USER.SL2"));
  ASSERT_EQ(after.size(), before.size());
  // The alias name of record 4 starts at 268 + 3 * 240 + 43 = 1031.
  size_t field = 268 + 3 * 240 + 43;
  for (size_t i = 0; i < after.size(); ++i) {
    // Only the length byte and the three letters of ZED, bytes 1031 to 1034, may differ. The
    // unused rest of the name field is compared like any other byte.
    if (i >= field && i <= field + 3) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  EXPECT_EQ(fixture::GetText(after, field), "ZED");
}

struct SizeCase {
  uint16_t userSize, aliasSize;
  bool ok;
  const char* named;  // file named in the refusal
};

class RecordSizeTest : public UserFilesTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  // Records too short for the writer's fields are laid out longer and the size in
  // the header then set to the one under test.
  void WriteSized(const SizeCase& c) {
    fixture::BbsSpec layout = SmallBbs();
    // For a size of 231 the records are laid out with 232 bytes, and the header is then set back
    // to 231. Sizes of 232 and more pass through unchanged.
    layout.userRecordSize = std::max<uint16_t>(c.userSize, 232);
    layout.aliasRecordSize = c.aliasSize;
    fixture::WriteBbs(Dir(), layout);
    Bytes user = fixture::ReadFileBytes(File("USER.SL2"));
    // The record size is the 16-bit number at byte 2 of the file header.
    fixture::PutU16(user, 2, c.userSize);
    fixture::WriteFileBytes(File("USER.SL2"), user);
  }
};

// A returning reporter receives the refusal as damage to the named file.
TEST_P(RecordSizeTest, RefusedAsDamageWhenFieldsDoNotFit) {
  const SizeCase& c = GetParam();
  WriteSized(c);
  const Bytes user = fixture::ReadFileBytes(File("USER.SL2"));
  const Bytes alias = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // This reporter collects the report and returns, so the test can go on to inspect it; the tests
  // below that expect the program to end install none.
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  EXPECT_EQ(bbs::OpenUserFiles(testbbs::Installed()).IsOk(), c.ok);
  if (!c.ok) {
    // The refusal must be reported exactly once, not again by each caller it passes through.
    ASSERT_EQ(reporter.Reports().size(), 1u);
    const datafile::Status& report = reporter.Reports()[0];
    EXPECT_EQ(report.Kind(), datafile::FaultKind::Damage);
    EXPECT_EQ(report.File(), c.named);
    EXPECT_TRUE(report.IsFatal());
    // Both files must be closed even though only one of them is at fault, because callers need the
    // pair.
    EXPECT_FALSE(testbbs::Installed().Files.UserFile.isOpen);
    EXPECT_FALSE(testbbs::Installed().Files.AliasFile.isOpen);
  } else {
    EXPECT_TRUE(reporter.Reports().empty());
  }
  // Closing comes before the comparison so that anything written at close is compared too. It also
  // runs after a refusal, when neither file is open.
  bbs::CloseUserFiles(testbbs::Installed());
  EXPECT_EQ(fixture::ReadFileBytes(File("USER.SL2")), user);
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")), alias);
}

// The cases sit on both sides of each limit. For aliases the lower limit follows from the layout:
// the alias name starts at byte 43 and takes a length byte and 25 characters, so the record needs
// 43 + 26 = 69 bytes. The upper limit for both files is 256.
INSTANTIATE_TEST_SUITE_P(Cases, RecordSizeTest,
                         ::testing::Values(SizeCase{231, 100, false, "USER.SL2"},
                                           SizeCase{232, 100, true, ""},
                                           SizeCase{256, 256, true, ""},
                                           SizeCase{240, 68, false, "ALIAS.SL2"},
                                           SizeCase{240, 69, true, ""}));

// On the screen a record size too small ends the program like one too large:
// the damage line on a fresh line, the corrupt-file advice, exit code 2.
TEST_F(UserFilesTest, RecordsTooSmallEndTheProgramAsDamage) {
  struct {
    SizeCase size;
  } cases[] = {{{231, 100, false, "USER.SL2"}}, {{240, 68, false, "ALIAS.SL2"}}};
  for (const auto& c : cases) {
    fixture::BbsSpec layout = SmallBbs();
    layout.aliasRecordSize = c.size.aliasSize;
    fixture::WriteBbs(Dir(), layout);
    Bytes user = fixture::ReadFileBytes(File("USER.SL2"));
    fixture::PutU16(user, 2, c.size.userSize);
    fixture::WriteFileBytes(File("USER.SL2"), user);
    // The message gives the size from the file it names: 231 for USER.SL2, 68 for ALIAS.SL2.
    const int size = c.size.named[0] == 'U' ? c.size.userSize : c.size.aliasSize;
    // The exit happens in a child process, so the loop carries on with the next case. The output
    // is matched as a pattern in which [0-9]+ leaves the lower limit open, and the line break
    // after TITLE proves that the damage line does not run on from the title.
    EXPECT_EXIT(
        {
          platform::WriteText("TITLE");  // the cursor behind the title bar
          static_cast<void>(bbs::OpenUserFiles(testbbs::Installed()));
        },
        ::testing::ExitedWithCode(datafile::kExitDataFileFatal),
        std::string("TITLE\nDamaged data file ") + c.size.named + ": " + c.size.named +
            " record size " + std::to_string(size) +
            " is outside [0-9]+ to 256\nI/O Error Code = 100\nThis error usually indicates")
        << c.size.named;
  }
}

TEST_F(UserFilesTest, RecordsLargerThanTheBufferEndTheProgram) {
  fixture::BbsSpec layout = SmallBbs();
  // 257 is one more than the largest size accepted.
  layout.userRecordSize = 257;
  fixture::WriteBbs(Dir(), layout);
  EXPECT_EXIT(static_cast<void>(bbs::OpenUserFiles(testbbs::Installed())),
              ::testing::ExitedWithCode(datafile::kExitDataFileFatal), "USER.SL2");
}

TEST_F(UserFilesTest, MissingFileIsNamedAndRefused) {
  struct {
    const char* missing;
  } cases[] = {{"USER.SL2"}, {"ALIAS.SL2"}};
  for (const auto& c : cases) {
    // The screen is cleared for each round, or the message of the first round could satisfy the
    // search in the second. Writing both files again also restores the one removed before.
    platform::HeadlessReset();
    fixture::WriteBbs(Dir(), SmallBbs());
    std::filesystem::remove(File(c.missing));
    // Cleared so that the code checked below can only come from this open.
    testbbs::Engine().LastIoResult = 0;
    const datafile::Status opened = bbs::OpenUserFiles(testbbs::Installed());
    EXPECT_FALSE(opened.IsOk()) << c.missing;
    // A missing file is an open fault that comes back to the caller; it does not end the program
    // as damage does.
    EXPECT_EQ(opened.Kind(), datafile::FaultKind::Open) << c.missing;
    EXPECT_EQ(opened.Code(), platform::DosFileNotFound) << c.missing;
    EXPECT_EQ(opened.File(), c.missing) << c.missing;
    EXPECT_EQ(testbbs::Engine().LastIoResult, platform::DosFileNotFound) << c.missing;
    EXPECT_NE(platform::ScreenDump().find(std::string("Could not open ") + c.missing),
              std::string::npos)
        << platform::ScreenDump();
    EXPECT_FALSE(testbbs::Installed().Files.UserFile.isOpen) << c.missing;
    EXPECT_FALSE(testbbs::Installed().Files.AliasFile.isOpen) << c.missing;
  }
}

// ALIAS.SL2 ends before the 256 bytes after its file header that are read at
// open: the read fails after its re-sync, and neither file stays open.
TEST_F(UserFilesTest, AliasFileShorterThanItsHeaderBlockIsRefused) {
  fixture::BbsSpec layout = SmallBbs();
  layout.aliases.clear();
  // With no aliases and the first record placed at byte 100, the file ends there. Behind the
  // 12-byte header only 88 of the 256 bytes can be read.
  layout.aliasFirstRecordOffset = 100;
  fixture::WriteBbs(Dir(), layout);
  ASSERT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")).size(), 100u);
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  const datafile::Status opened = bbs::OpenUserFiles(testbbs::Installed());
  EXPECT_EQ(opened.ToString(), "READ Error 100 on file ALIAS.SL2");
  // The status returned and the single report must carry the same text.
  ASSERT_EQ(reporter.Reports().size(), 1u);
  EXPECT_EQ(reporter.Reports()[0].ToString(), "READ Error 100 on file ALIAS.SL2");
  EXPECT_FALSE(testbbs::Installed().Files.UserFile.isOpen);
  EXPECT_FALSE(testbbs::Installed().Files.AliasFile.isOpen);
  // The failed read leaves its error in the engine, so it is cleared before the test ends.
  datafile::ClearFailure(testbbs::Engine());
}

TEST_F(UserFilesTest, ExitStepClosesBoth) {
  Open(SmallBbs());
  bbs::CloseUserFilesAtExit(testbbs::Installed());
  EXPECT_FALSE(testbbs::Installed().Files.UserFile.isOpen);
  EXPECT_FALSE(testbbs::Installed().Files.AliasFile.isOpen);
}

TEST_F(UserFilesTest, ExitChainReleasesAnUpdateInProgress) {
  Open(SmallBbs());
  // The child ends in the middle of an update; the exit chain must flush and close.
  EXPECT_EXIT(
      {
        static_cast<void>(datafile::BeginUpdate(testbbs::Installed().Files.AliasFile, 15));
        bbs::AliasRecord r;
        static_cast<void>(bbs::ReadAlias(testbbs::Installed(), 2, r));
        r.SetRealName("CHANGED");
        static_cast<void>(bbs::WriteAlias(testbbs::Installed(), 2, r));
        platform::Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's memory is gone with it, so the changed name can be seen here only if it reached
  // the file.
  EXPECT_EQ(fixture::GetText(FileRecord("ALIAS.SL2", 100, 2), 17), "CHANGED");
}

using fixture::LockRefusingEnv;

TEST_F(UserFilesTest, RefusedUpdateLockAddsAndFreesNothing) {
  Open(SmallBbs());
  Bytes before = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // Locks matter only with multinode locking on. The refusing host is installed after the files
  // are open and the bytes saved, so it affects just the insertion and the deletion.
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  LockRefusingEnv env;
  testbbs::SetHost(&env);
  bbs::AliasRecord record;
  record.SetRealName("JOHN DOE");
  record.SetAliasName("NEWCOMER");
  bbs::RecordNumber n = -1;
  static_cast<void>(bbs::InsertAlias(testbbs::Installed(), record, n));
  bool deleted =
      bbs::DeleteAlias(testbbs::Installed(), "RAVEN") == datafile::DeleteOutcome::Deleted;
  // The host is a local object, so it is taken out before it goes out of scope and before the file
  // is read for the comparison.
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = false;

  // The insertion reports failure through the number, which goes from -1 to 0 as it does when a
  // name is refused.
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(fixture::ReadFileBytes(File("ALIAS.SL2")), before);
}

// Logs every close of a handle the test has named, and whether the exit-time I/O
// error report has already been shown.
class CloseLoggingEnv : public platform::EnvWrapper {
 public:
  CloseLoggingEnv() : EnvWrapper(platform::PosixEnv()) {}
  // The line is written before the close is passed on, and to standard error because that is the
  // output a death test matches.
  uint16_t Close(platform::Handle h) override {
    for (const auto& [handle, name] : names)
      if (handle == h) {
        bool reported = platform::ScreenDump().find("I/O Error") != std::string::npos;
        std::fprintf(stderr, "close %s report=%d\n", name.c_str(), reported ? 1 : 0);
      }
    return EnvWrapper::Close(h);
  }
  // Empty until the test fills it in; up to then closes are passed on without a line.
  std::vector<std::pair<platform::Handle, std::string>> names;
};

// Opens the user files and one file of each spare slot, leaves an error for the
// report and ends the program.
[[noreturn]] void EndWithEverySlotOpen() {
  CloseLoggingEnv* env = new CloseLoggingEnv();  // lives until the process ends
  testbbs::SetHost(env);
  testbbs::Engine().WaitMethod = platform::WaitInstant;  // the report's pause returns at once
  bbs::UserFilesState& files = testbbs::Installed().Files;
  if (!bbs::OpenUserFiles(testbbs::Installed()).IsOk() ||
      !datafile::OpenDataFile(testbbs::Engine(), files.SparePair[0], "USER.SL2").IsOk() ||
      !datafile::OpenDataFile(testbbs::Engine(), files.SpareGroup[0], "ALIAS.SL2").IsOk()) {
    // Exit code 9 makes the test fail if the setup did not work, since 0 is expected.
    platform::Halt(9);
  }
  // Handles are known only after the opens. Each file is open twice here, so the log must go by
  // handle and not by file name.
  env->names = {{files.SparePair[0].file.handle, "pair"},
                {files.SpareGroup[0].file.handle, "group"},
                {files.UserFile.file.handle, "user"},
                {files.AliasFile.file.handle, "alias"}};
  // Left as an unreported error so that the exit report has something to show: code 5 in the
  // expected output.
  testbbs::Engine().LastIoResult = platform::DosAccessDenied;
  platform::Halt(0);
}

TEST_F(UserFilesTest, ExitStepsRunNewestFirstAndTheReportLast) {
  fixture::WriteBbs(Dir(), SmallBbs());
  // The pattern fixes the order pair, group, user, alias. Each line must say report=0, so a report
  // shown before the last close would fail the test.
  EXPECT_EXIT(EndWithEverySlotOpen(), ::testing::ExitedWithCode(0),
              "close pair report=0.*close group report=0.*close user report=0.*close alias "
              "report=0.*I/O Error Code = 5");
}

TEST_F(UserFilesTest, HeldOpenFilesWhateverTheSpelling) {
  fixture::WriteBbs(Dir(), SmallBbs());
  fixture::WriteFileBytes(File("OTHER.TXT"), Bytes(10));
  // Loading the configuration is what makes config.sl2, NODES.SL2 and CHAT.SL2 count as held open
  // in the list below.
  ASSERT_TRUE(bbs::LoadConfiguration(testbbs::Installed(),
                                     bbs::LoadConfigFile | bbs::LoadNodeFile | bbs::LoadChatFile));
  ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  platform::Env& env = testbbs::Host();
  for (const char* held : {"user.sl2", "USER.SL2", ".\\User.Sl2", "ALIAS.SL2", "config.sl2",
                           "NODES.SL2", "CHAT.SL2"}) {
    EXPECT_TRUE(bbs::IsHeldOpenFile(testbbs::Installed(), env.IdentityOfPath(held))) << held;
  }
  EXPECT_FALSE(bbs::IsHeldOpenFile(testbbs::Installed(), env.IdentityOfPath("OTHER.TXT")));
  // A path with no file still yields an identity value, and that value must match none of the open
  // files.
  EXPECT_FALSE(bbs::IsHeldOpenFile(testbbs::Installed(), env.IdentityOfPath("MISSING.TXT")));
  // Taken while the file is open and tested after the close: the same identity must stop matching,
  // so the answer depends on what is open at that moment.
  platform::FileIdentity user = env.IdentityOfPath("USER.SL2");
  bbs::CloseUserFiles(testbbs::Installed());
  EXPECT_FALSE(bbs::IsHeldOpenFile(testbbs::Installed(), user));
}

}  // namespace

// Another node deletes an alias and adds it again (to a new record, with the old
// record reused for another alias) between DeleteAlias's search and its update
// lock: the image is swapped in just before the lock is granted.
class RelocatingEnv : public platform::EnvWrapper {
 public:
  RelocatingEnv(std::string path, Bytes image)
      : EnvWrapper(platform::PosixEnv()), path_(std::move(path)), image_(std::move(image)) {}
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t offset, uint32_t length) override {
    // Only a request to lock triggers the swap, not an unlock, and it comes before the request is
    // passed on, so whoever gets the lock already finds the new contents.
    if (!unlock && !image_.empty()) {
      fixture::WriteFileBytes(path_, image_);
      // Emptying the image makes the swap happen once. A second lock would otherwise overwrite
      // what the deletion has written.
      image_.clear();
    }
    return EnvWrapper::Lock(h, unlock, offset, length);
  }

 private:
  std::string path_;
  Bytes image_;
};

TEST_F(UserFilesTest, DeleteAliasFreesTheRecordUnlinkedUnderTheLock) {
  fixture::BbsSpec layout = SmallBbs();  // RAVEN in record 2
  Open(layout);
  fixture::BbsSpec moved = layout;
  moved.aliases = {{"SMITHSON", "NIGHT HAWK"},
                   {"JOHN DOE", "ALBATROSS"},
                   {"SMITHY", "BYTE RIDER"},
                   {"SMITH", "RAVEN"}};  // RAVEN now in record 4
  // Without multinode locking no lock need be requested, and the swap would not take place.
  testbbs::Engine().MultinodeLocking = true;
  // The image is built in full before the deletion starts, so the swap itself is a single file
  // write.
  RelocatingEnv env(File("ALIAS.SL2"), fixture::AliasTree(moved).Lay());
  testbbs::SetHost(&env);
  bool deleted =
      bbs::DeleteAlias(testbbs::Installed(), "RAVEN") == datafile::DeleteOutcome::Deleted;
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = false;

  EXPECT_TRUE(deleted);
  Bytes after = fixture::ReadFileBytes(File("ALIAS.SL2"));
  // The search before the lock sees RAVEN in record 2, but under the lock it is in record 4.
  // Freeing the number found first would put ALBATROSS's record on the free list while the tree
  // still links to it.
  EXPECT_EQ(fixture::GetU32(after, 8), 4u);  // the record RAVEN was unlinked from
  bbs::AliasRecord found;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), "ALBATROSS", found, n));
  EXPECT_EQ(n, 2);
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
  EXPECT_TRUE(report.Clean()) << (report.Texts().empty() ? "" : report.Texts()[0]);
  // Four aliases were in the swapped image: three stay in the tree and one is free.
  EXPECT_EQ(report.treeRecords, 3);
  EXPECT_EQ(report.freeRecords, 1);
}
