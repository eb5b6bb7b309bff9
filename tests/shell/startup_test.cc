// Start-up and shutdown: the command-line switch, the environment line and the
// whole-program paths that end the process, run on the headless console in a
// death-test child (its last screen arrives on standard error).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "shell/shell.h"

namespace {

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

// ---- Whole-program paths.

// The host as the program sees it in these tests: no VEVIR, and the screen as
// it stood when the program first paused (the environment line).
class ProbeEnv : public platform::EnvWrapper {
 public:
  ProbeEnv() : EnvWrapper(platform::PosixEnv()) {}
  std::string GetVariable(const std::string& name) override {
    return name == "VEVIR" ? std::string() : Target()->GetVariable(name);
  }
  void SleepMilliseconds(uint32_t ms) override {
    if (!captured) {
      captured = true;
      firstPause = platform::RowUtf8(1);
      bulletAttr = platform::CellAt(2, 1).attr;
      textAttr = platform::CellAt(4, 1).attr;
    }
    Target()->SleepMilliseconds(ms);
  }
  bool captured = false;
  std::string firstPause;
  uint8_t bulletAttr = 0, textAttr = 0;
};
ProbeEnv probe;

// Runs last in the exit chain: reports what the screen-only facts were.
void ReportProbe() {
  std::fprintf(stderr, "pause=[%s] attrs=%d,%d bios=%d\n", probe.firstPause.c_str(),
               probe.bulletAttr, probe.textAttr, platform::BiosOutput() ? 1 : 0);
}

[[noreturn]] void RunHeadless(std::vector<std::string> args, const std::string& keys,
                              bool noteBreak = false) {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::HeadlessReset();
  platform::HeadlessPushKeys(keys);
  platform::SetEnv(&probe);
  platform::ResetExitChain();
  platform::AddExitStep(ReportProbe);
  if (noteBreak) platform::NoteBreak();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  shell::RunOnConsole(static_cast<int>(args.size()), argv.data());
}

fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec spec;
  spec.users = {fixture::UserSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"},
                fixture::UserSpec{.realName = "MARY ROE"}};
  spec.aliases = {fixture::AliasSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"}};
  return spec;
}

using ShellDeathTest = ::testing::Test;

TEST_F(ShellDeathTest, NoConfigurationShowsTitleAndAbortLines) {
  fixture::TempDir dir(true);
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(0),
              "Tarnwick v1.10.*"
              "■ Could Not Open CONFIG.SL2!.*"
              "■ Program, Aborting!.*"
              "pause=\\[ ■ DOS v6.22 Detected!\\] attrs=9,14 bios=0");
}

TEST_F(ShellDeathTest, BiosSwitchAnywhereAmongArguments) {
  fixture::TempDir dir(true);
  EXPECT_EXIT(RunHeadless({"tarnwick", "extra", "/bIoS", "more"}, ""), ::testing::ExitedWithCode(0),
              "bios=1");
  EXPECT_EXIT(RunHeadless({"tarnwick", "/BIOSX", "BIOS"}, ""), ::testing::ExitedWithCode(0),
              "bios=0");
}

TEST_F(ShellDeathTest, EnvironmentLineShowsOtherDosVersions) {
  fixture::TempDir dir(true);
  platform::SetDosVersion(5, 0);
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(0),
              "pause=\\[ ■ DOS v5.0 Detected!\\]");
  platform::SetDosVersion(6, 22);
}

TEST_F(ShellDeathTest, ValidBbsReachesTheMenuAndEscEndsWithZero) {
  fixture::TempDir dir(true);
  fixture::WriteBbs(dir.Path(), SmallBbs());
  EXPECT_EXIT(RunHeadless({"tarnwick"}, "\x1b"), ::testing::ExitedWithCode(0),
              "Tarnwick v1.10.*Welcome to the Tarnwick.*Command : Add.*Add Alias To User");
}

TEST_F(ShellDeathTest, ConfigurationOfWrongSizeIsAVersionMismatch) {
  fixture::TempDir dir(true);
  fixture::BbsSpec spec = SmallBbs();
  spec.config.size = 6857;
  fixture::WriteBbs(dir.Path(), spec);
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(1),
              "Version mismatch -- Please run CONFIG program");
}

TEST_F(ShellDeathTest, MissingUserFileSkipsTheMenuAndReportsTheError) {
  fixture::TempDir dir(true);
  fixture::WriteBbs(dir.Path(), SmallBbs());
  std::remove(dir.File("USER.SL2").c_str());
  EXPECT_EXIT(RunHeadless({"tarnwick"}, ""), ::testing::ExitedWithCode(0), "I/O Error Code = 2");
}

TEST_F(ShellDeathTest, CtrlBreakEndsWith255AndRunsTheExitChain) {
  fixture::TempDir dir(true);
  EXPECT_EXIT(RunHeadless({"tarnwick"}, "", true), ::testing::ExitedWithCode(255), "\\^C.*bios=0");
}

}  // namespace
