// Start-up and shutdown: the command-line switch, the environment line and the
// whole-program paths that end the process, run on the headless console in a
// death-test child (its last screen arrives on standard error).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "shell/shell.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"

namespace {

// Checks start-up at three depths. The text and switch functions are called directly, the screen
// tests draw on a headless console and read its cells back, and the whole-program tests call
// RunHeadless inside EXPECT_EXIT, which needs a child process because the run never returns.
// RunHeadless readies the console, keys, host and exit chain before handing over control. The
// child's exit code and standard error are then matched, the probe's line coming before the screen
// text.
struct EnvironmentCase {
  uint8_t environment;
  uint8_t major, minor;
  std::string text;
};

class EnvironmentLine : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentLine, Text) {
  const EnvironmentCase& e = GetParam();
  platform::DosVersion version;
  version.major = e.major;
  version.minor = e.minor;
  EXPECT_EQ(shell::EnvironmentText(e.environment, version).Str(), e.text);
}

// The minor number is printed without padding, so 5 and 0 give "v5.0" and 10 and 5 give "v10.5",
// not "v10.05". Environments 1 to 5 leave the version out, though one is passed.
INSTANTIATE_TEST_SUITE_P(
    All, EnvironmentLine,
    ::testing::Values(EnvironmentCase{0, 6, 22, "DOS v6.22 Detected!"},
                      EnvironmentCase{0, 5, 0, "DOS v5.0 Detected!"},
                      EnvironmentCase{0, 3, 30, "DOS v3.30 Detected!"},
                      EnvironmentCase{0, 7, 10, "DOS v7.10 Detected!"},
                      EnvironmentCase{0, 10, 5, "DOS v10.5 Detected!"},
                      EnvironmentCase{1, 6, 22, "DoubleDOS Detected!"},
                      EnvironmentCase{2, 6, 22, "DESQview Detected!"},
                      EnvironmentCase{3, 6, 22, "Windows Standard Mode Detected!"},
                      EnvironmentCase{4, 6, 22, "Windows Enhanced Mode Detected!"},
                      EnvironmentCase{5, 6, 22, "OS/2 Detected!"}));

// The whole argument must match apart from case: a space on either side, a missing or extra
// letter, or another lead character makes it false, and so does a null pointer.
TEST(BiosSwitch, OnlyTheExactSwitchInAnyCase) {
  struct {
    const char* arg;
    bool bios;
  } cases[] = {{"/BIOS", true}, {"/bios", true},   {"/BiOs", true},   {"/BIOSX", false},
               {"BIOS", false}, {"/BIOS ", false}, {" /BIOS", false}, {"-BIOS", false},
               {"", false},     {"/BIO", false},   {"\\BIOS", false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(shell::IsBiosSwitch(c.arg), c.bios) << (c.arg ? c.arg : "(null)");
  }
}

class StartupScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
  }
};

TEST_F(StartupScreens, EnvironmentLineAtTheTopLeft) {
  platform::ClrScr();
  shell::WriteEnvironmentLine();
  EXPECT_EQ(platform::RowUtf8(1), " ■ DOS v6.22 Detected!");
  // Columns 1 to 3 hold space, square, space in colour 9; the 19 characters of "DOS v6.22
  // Detected!" fill columns 4 to 22 in colour 14.
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(platform::CellAt(c, 1).attr, 9) << c;
  for (int c = 4; c <= 22; ++c) EXPECT_EQ(platform::CellAt(c, 1).attr, 14) << c;
  EXPECT_EQ(platform::WhereX(), 1);
  EXPECT_EQ(platform::WhereY(), 2);
}

TEST_F(StartupScreens, TitleBarIsSolidBlueWithTheCentredTitle) {
  platform::WriteText("left over");
  shell::DrawTitleBar();
  std::string row = platform::RowText(1);
  // substr counts from 0 and columns from 1, so offset 32 is column 33. The 14-character title
  // ends at column 46, leaving 32 columns on its left and 34 on its right.
  EXPECT_EQ(row.substr(32, 14), "Tarnwick v1.10");
  for (int c = 1; c <= 80; ++c) {
    bool title = c >= 33 && c <= 46;
    // Title cells are yellow on blue (0x1E). The others are full blocks, character 219, whose blue
    // foreground (0x01) fills the cell, so the bar looks solid.
    EXPECT_EQ(platform::CellAt(c, 1).attr, title ? 0x1E : 0x01) << c;
    if (!title) {
      EXPECT_EQ(platform::CellAt(c, 1).ch, 219) << c;
    }
  }
  EXPECT_EQ(platform::RowUtf8(2), "");
  EXPECT_EQ(platform::CellAt(1, 2).attr, 14);  // cleared in (14, 0)
  EXPECT_EQ(platform::TextAttr(), 7);
}

// ---- Whole-program paths.

// The host as the program sees it in these tests: no VEVIR.
class ProbeEnv : public platform::EnvWrapper {
 public:
  ProbeEnv() : EnvWrapper(platform::PosixEnv()) {}
  std::string GetVariable(const std::string& name) override {
    // Reads as unset whatever the shell running the tests has exported; other names pass through
    // to the real host.
    return name == "VEVIR" ? std::string() : Target()->GetVariable(name);
  }
};
ProbeEnv probe;

// Runs last in the exit chain: reports what the screen does not show.
void ReportProbe() {
  std::fprintf(stderr, "delay=%llu bios=%d\n",
               static_cast<unsigned long long>(platform::HeadlessDelayedMilliseconds()),
               platform::BiosOutput() ? 1 : 0);
}

[[noreturn]] void RunHeadless(std::vector<std::string> args, const std::string& keys,
                              bool noteBreak = false) {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::HeadlessReset();
  platform::HeadlessPushKeys(keys);
  testbbs::SetHost(&probe);
  // The chain is emptied before the probe is added, so the probe is the first step registered.
  // Steps the program adds later run before it, and it reports the state they leave.
  platform::ResetExitChain();
  platform::AddExitStep(ReportProbe);
  if (noteBreak) platform::NoteBreak();
  std::vector<char*> argv;
  // args is taken by value because argv needs writable characters; the strings stay alive for the
  // whole run. The closing null is not counted, so {"tarnwick"} gives an argc of 1.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  shell::RunOnConsole(static_cast<int>(args.size()), argv.data());
}

fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.users = {fixture::UserSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"},
                  fixture::UserSpec{.realName = "MARY ROE", .aliasName = ""}};
  layout.aliases = {fixture::AliasSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"}};
  return layout;
}

using ShellDeathTest = ::testing::Test;

TEST_F(ShellDeathTest, NoConfigurationShowsTitleAndAbortLines) {
  fixture::TempDir dir(true);
  // Nothing was written to the directory, so there is no configuration to open. The program still
  // ends with 0, after delays totalling 1000 ms.
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(0),
              "delay=1000 bios=0.*"
              "Tarnwick v1.10.*"
              "■ Could Not Open CONFIG.SL2!.*"
              "■ Program, Aborting!");
}

TEST_F(ShellDeathTest, BiosSwitchAnywhereAmongArguments) {
  fixture::TempDir dir(true);
  // The switch is third of four arguments here, so a check of the first argument alone would fail.
  EXPECT_EXIT(RunHeadless({"tarnwick", "extra", "/bIoS", "more"}, ""), ::testing::ExitedWithCode(0),
              "bios=1");
  EXPECT_EXIT(RunHeadless({"tarnwick", "/BIOSX", "BIOS"}, ""), ::testing::ExitedWithCode(0),
              "bios=0");
}

TEST_F(ShellDeathTest, ValidBbsReachesTheMenuAndEscEndsWithZero) {
  fixture::TempDir dir(true);
  fixture::WriteBbs(dir.Path(), SmallBbs());
  EXPECT_EXIT(RunHeadless({"tarnwick"}, "\x1b"), ::testing::ExitedWithCode(0),
              "Tarnwick v1.10.*Welcome to the Tarnwick.*Command :  Add.*Add Alias To User");
}

TEST_F(ShellDeathTest, ConfigurationOfWrongSizeIsAVersionMismatch) {
  fixture::TempDir dir(true);
  fixture::BbsSpec layout = SmallBbs();
  layout.config.size = 6857;
  fixture::WriteBbs(dir.Path(), layout);
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(1),
              "Version mismatch -- Please run");
}

TEST_F(ShellDeathTest, MissingUserFileSkipsTheMenuAndReportsTheError) {
  fixture::TempDir dir(true);
  fixture::WriteBbs(dir.Path(), SmallBbs());
  // Removed only after the whole BBS is written, so the configuration still opens and the user
  // file is the one thing lacking. DOS code 2 is "file not found".
  std::remove(dir.File("USER.SL2").c_str());
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(0), "I/O Error Code = 2");
}

// The damage line starts below the title bar and the exit report adds its
// advice for a corrupt file; a record size too small ends the start like one too
// large.
TEST_F(ShellDeathTest, DamagedDataFileAtStartIsToldBelowTheTitle) {
  struct {
    const char* file;
    uint16_t recordSize;
  } cases[] = {{"ALIAS.SL2", 0}, {"ALIAS.SL2", 68}, {"USER.SL2", 257}};
  for (const auto& c : cases) {
    fixture::TempDir dir(true);
    fixture::WriteBbs(dir.Path(), SmallBbs());
    fixture::Bytes bytes = fixture::ReadFileBytes(dir.File(c.file));
    // Overwrites just the 16-bit record size at offset 2, in a fresh BBS for each case, so no
    // damage carries over to the next.
    fixture::PutU16(bytes, 2, c.recordSize);
    fixture::WriteFileBytes(dir.File(c.file), bytes);
    // [^\n]* cannot cross a line end, so the damage message must stand on the line directly after
    // the title.
    EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(2),
                std::string("Tarnwick v1\\.10[^\n]*\nDamaged data file ") + c.file +
                    ": .*\nI/O Error Code = 100\nThis error usually indicates")
        << c.file << " " << c.recordSize;
  }
}

TEST_F(ShellDeathTest, CtrlBreakEndsWith255AndRunsTheExitChain) {
  fixture::TempDir dir(true);
  // No key is pushed: the break is already noted when the program starts. The probe's "bios=0" in
  // the output proves the exit chain ran.
  EXPECT_EXIT(RunHeadless({"tarnwick"}, "", true), ::testing::ExitedWithCode(255), "bios=0.*\\^C");
}

}  // namespace
