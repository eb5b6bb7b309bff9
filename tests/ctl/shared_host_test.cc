// tarnwickctl on a shared host, as a real process: a second user with read
// access only can check, list, find, back up and dry-run; a refused open names
// its cause and the file; a read-only mount is enough; and no command writes
// anything into TMPDIR.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctl_child.h"
#include "support/fixture.h"

namespace {

using ctltest::Result;

// Runs tarnwickctl with args, as user nobody when asUser is set, with TMPDIR
// set to tmpdir when given.
Result RunCtl(const std::vector<std::string>& args, bool asUser, const std::string& outDir,
              const std::string& tmpdir = {}) {
  // Only the parent gets past this branch: the child either becomes another program or leaves
  // through _exit, so it never returns into the test code. The exit codes 121, 122 and 123 tell
  // which step failed: standard output, standard error or execv.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::unsetenv("VEVIR");
    // Both files are opened before setpriv changes the user, and the open descriptors survive
    // execv, so nobody needs no right to create them.
    if (!std::freopen((outDir + "/ctl.out").c_str(), "w", stdout)) ::_exit(121);
    if (!std::freopen((outDir + "/ctl.err").c_str(), "w", stderr)) ::_exit(122);
    std::vector<std::string> line;
    if (asUser) {
      // setpriv changes identity and then runs the rest of the line. Clearing the groups matters
      // because a supplementary group kept from the test's own user could still grant access.
      line = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    line.push_back(TARNWICKCTL_BINARY);
    line.insert(line.end(), args.begin(), args.end());
    // These pointers lead into the strings of line, so line must not change from here on. execv
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (std::string& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(123);
  }
  return ctltest::Finish(pid, outDir);
}

// Each test gets a new fixture object, so modes, logs and layouts changed by one test do not reach
// the next.
class SharedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::BbsSpec layout;
    layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, {"CAROL", ""}};
    layout.aliases = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
    fixture::WriteBbs(bbs_.Path(), layout);
    // Other users may enter and read, as on a host whose umask is 022.
    for (const char* name : {"CONFIG.SL2", "USER.SL2", "ALIAS.SL2", "NODES.SL2"}) {
      ::chmod(bbs_.File(name).c_str(), 0644);
    }
    ::chmod(bbs_.Path().c_str(), 0755);
    ::chmod(out_.Path().c_str(), 0777);
  }
  // The read-only commands, each with the status it gives on the sound layout.
  struct Command {
    std::vector<std::string> args;
    int status;
  };
  std::vector<Command> ReadOnlyCommands(const std::string& backupDir) const {
    return {{{"check"}, 0},
            {{"list"}, 0},
            {{"find", "ALICE"}, 0},
            {{"repair", "--dry-run"}, 0},
            {{"backup", backupDir}, 0}};
  }
  // Puts the option before the command: {"check"} becomes {"--bbs", bbs, "check"}. args is a copy,
  // so the caller's list stays as it was.
  static std::vector<std::string> On(const std::string& bbs, std::vector<std::string> args) {
    args.insert(args.begin(), {"--bbs", bbs});
    return args;
  }
  // A trial run that names no BBS. If setpriv is absent, execv fails, the status is 123 and the
  // calling test skips itself.
  bool NobodyExists() const {
    Result r = RunCtl({"--version"}, true, out_.Path());
    return r.status == 0;
  }

  fixture::TempDir bbs_, out_, backups_;
};

TEST_F(SharedHostTest, ASecondUserWithReadAccessRunsEveryReadingCommand) {
  if (!NobodyExists()) GTEST_SKIP() << "setpriv cannot run a process as nobody here";
  // The backup command runs as nobody too and has to create its copy in this folder.
  ASSERT_EQ(::chown(backups_.Path().c_str(), 65534, 65534), 0);
  for (const Command& c : ReadOnlyCommands(backups_.Path())) {
    SCOPED_TRACE(c.args.front());
    Result r = RunCtl(On(bbs_.Path(), c.args), true, out_.Path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
}

TEST_F(SharedHostTest, ARefusedOpenNamesItsCauseAndTheFile) {
  if (!NobodyExists()) GTEST_SKIP() << "setpriv cannot run a process as nobody here";
  struct Case {
    const char* file;
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"CONFIG.SL2", {"check"}, "CONFIG.SL2 cannot be opened: permission denied"},
      {"USER.SL2", {"check"}, "cannot be opened: permission denied"},
      {"ALIAS.SL2", {"list"}, "cannot be opened: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Mode 0600 shuts out nobody but not the owner. The mode is put back after the run, so each
    // case has exactly one unreadable file.
    ASSERT_EQ(::chmod(bbs_.File(c.file).c_str(), 0600), 0);
    Result r = RunCtl(On(bbs_.Path(), c.args), true, out_.Path());
    ::chmod(bbs_.File(c.file).c_str(), 0644);
    EXPECT_EQ(r.status, 16) << r.out << r.err;  // no permission
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find(c.file), std::string::npos) << said;
    // A file that exists but is refused must not be reported as an absent BBS.
    EXPECT_EQ(said.find("no BBS found"), std::string::npos) << said;
  }
}

TEST_F(SharedHostTest, AReadOnlyMountIsEnough) {
  fixture::TempDir mountPoint;
  if (::mount(bbs_.Path().c_str(), mountPoint.Path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount on this machine: the read-only mount is not tried";
  }
  // Linux ignores the read-only flag on the first bind call, so a remount has to set it. The
  // backup can still write, as backups_ lies outside the mount.
  if (::mount(nullptr, mountPoint.Path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
              nullptr) != 0) {
    ::umount(mountPoint.Path().c_str());
    GTEST_SKIP() << "a bind mount cannot be made read-only here";
  }
  for (const Command& c : ReadOnlyCommands(backups_.Path())) {
    SCOPED_TRACE(c.args.front());
    Result r = RunCtl(On(mountPoint.Path(), c.args), false, out_.Path());
    // EXPECT rather than ASSERT: a failure must not return before the unmount below, which has to
    // precede the removal of the temporary folders.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
  EXPECT_EQ(::umount(mountPoint.Path().c_str()), 0);
}

TEST_F(SharedHostTest, ABackupKeepsModesAndCopiesTheLog) {
  // A mode unlike the other files' 0644, so a copy that gave every file the same mode would fail.
  ASSERT_EQ(::chmod(bbs_.File("USER.SL2").c_str(), 0600), 0);
  fixture::WriteFileBytes(bbs_.File("XREF.LOG"), {'l', 'o', 'g'});
  Result r = RunCtl(On(bbs_.Path(), {"backup", backups_.Path()}), false, out_.Path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The folder was empty before the run, so its first entry is what the backup made.
  auto entry = std::filesystem::directory_iterator(backups_.Path());
  ASSERT_NE(entry, std::filesystem::directory_iterator());
  const std::string copy = entry->path().string();
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"USER.SL2", 0600}, Case{"ALIAS.SL2", 0644}, Case{"XREF.LOG", 0644}}) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::stat((copy + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(fixture::ReadFileBytes(copy + "/" + c.name),
              fixture::ReadFileBytes(bbs_.File(c.name)));
  }
}

// XREF.LOG is a symbolic link to a file outside the BBS. Repair must report that it could not
// write the log and leave the link's target byte for byte as it was.
TEST_F(SharedHostTest, RepairNeverAppendsThroughAPlantedLog) {
  fixture::BbsSpec layout;
  layout.users = {{"ALICE", "WONDER"}};
  layout.aliases = {{"ALICE", "WONDER"}, {"ZED", "GHOST"}};  // GHOST's owner is missing
  fixture::WriteBbs(bbs_.Path(), layout);
  fixture::TempDir elsewhere;
  const std::string victim = elsewhere.File("victim");
  fixture::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(::symlink(victim.c_str(), bbs_.File("XREF.LOG").c_str()), 0);
  Result r = RunCtl(On(bbs_.Path(), {"repair"}), false, out_.Path());
  // Shows that repair had something to log; without that, an unchanged target would prove nothing.
  EXPECT_NE(r.out.find("pass 4"), std::string::npos) << "no line to log: " << r.out;
  EXPECT_NE(r.err.find("XREF.LOG could not be written"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(fixture::ReadFileBytes(victim), fixture::Bytes({'k', 'e', 'e', 'p'}));
}

TEST_F(SharedHostTest, NothingIsWrittenIntoTmpdir) {
  struct Case {
    const char* name;
    std::string tmpdir;
  };
  fixture::TempDir watched;
  const std::vector<Case> cases = {
      {"a folder that is watched", watched.Path()},
      {"a folder that does not exist", watched.File("missing")},
  };
  for (const Case& c : cases) {
    // The backup runs once per case into the same folder, so the second must succeed beside the
    // first.
    for (const Command& cmd : ReadOnlyCommands(backups_.Path())) {
      SCOPED_TRACE(std::string(c.name) + ": " + cmd.args.front());
      Result r = RunCtl(On(bbs_.Path(), cmd.args), false, out_.Path(), c.tmpdir);
      EXPECT_EQ(r.status, cmd.status) << r.out << r.err;
      // Looked at after every command, so the trace names the one that wrote. It serves the second
      // case too: creating "missing" would leave an entry in watched.
      EXPECT_TRUE(std::filesystem::is_empty(watched.Path()));
    }
  }
}

}  // namespace
