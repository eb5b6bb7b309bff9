// The exit chain: steps run newest first and once each, a Halt from inside a
// step carries on with the rest, final steps come last, and the code reaches
// the parent process.
#include "platform/exit.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "support/fixture.h"

namespace platform {
namespace {

// Steps are plain functions, so they log to a file the test reads afterwards.
std::string gLogPath;

void Log(const char* text) {
  if (FILE* f = std::fopen(gLogPath.c_str(), "a")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}
void StepOne() {
  Log("one ");
}
void StepTwo() {
  Log("two ");
}
void StepThree() {
  Log("three ");
}
void StepHaltingWithSeven() {
  Log("halting ");
  Halt(7);
}

std::string LogText() {
  fixture::Bytes bytes = fixture::ReadFileBytes(gLogPath);
  return std::string(bytes.begin(), bytes.end());
}

class ExitChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetExitChain();
    gLogPath = dir_.File("log");
    fixture::WriteFileBytes(gLogPath, {});
  }
  void TearDown() override { ResetExitChain(); }
  fixture::TempDir dir_;
};

TEST_F(ExitChain, StepsRunNewestFirstAndTheCodeIsPassedOn) {
  AddExitStep(StepOne);
  AddExitStep(StepTwo);
  AddExitStep(StepThree);
  EXPECT_EXIT(Halt(42), ::testing::ExitedWithCode(42), "");
  EXPECT_EQ(LogText(), "three two one ");
}

TEST_F(ExitChain, HaltInsideAStepRunsTheRestOnceWithItsCode) {
  AddExitStep(StepOne);
  AddExitStep(StepHaltingWithSeven);
  AddExitStep(StepThree);
  EXPECT_EXIT(Halt(0), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(LogText(), "three halting one ");
}

// The console's shutdown is such a final step: it must follow every step that
// may still write to the screen, even those installed after it.
TEST_F(ExitChain, FinalStepsRunOnceAfterTheChainAndOutliveAReset) {
  EXPECT_EXIT(
      {
        AddFinalExitStep(StepOne);
        AddExitStep(StepTwo);
        ResetExitChain();
        AddExitStep(StepThree);
        AddFinalExitStep(StepOne);
        AddExitStep(StepHaltingWithSeven);
        Halt(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(LogText(), "halting three one ");
}

TEST_F(ExitChain, ResetForgetsTheSteps) {
  AddExitStep(StepOne);
  ResetExitChain();
  EXPECT_EXIT(Halt(255), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace platform
