// Common set-up of the BBS data access tests: a fresh current folder, the headless
// console, the installation (with the engine state) reset in one step;
// plus a scoped environment variable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "bbs/installation.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"

namespace bbstest {

// Sets a variable of the process environment for the scope; restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name.c_str())) previous_ = old;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class BbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<fixture::TempDir>(true);
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
    platform::ResetExitChain();
    testbbs::SetReporter(nullptr);
    testbbs::ResetInstallation();
  }
  void TearDown() override {
    bbs::CloseInstallation(testbbs::Installed());
    testbbs::SetReporter(nullptr);
    platform::ResetExitChain();
    dir_.reset();
  }
  std::string File(const std::string& name) const { return dir_->File(name); }
  const std::string& Dir() const { return dir_->Path(); }

  std::unique_ptr<fixture::TempDir> dir_;
  ScopedVariable noVevir_{"VEVIR", std::nullopt};
};

}  // namespace bbstest
