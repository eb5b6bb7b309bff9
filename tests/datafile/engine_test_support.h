// Shared pieces of the engine's tests: a fixture that resets every process-wide
// state (the reporter included) on the recording Env of tests/support, and keyed
// test records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/record_cache.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "support/recording_env.h"
#include "support/tree_keys.h"

namespace datafile::testing {

using fixture::Call;
using fixture::CompareKeys;
using fixture::KeyOf;
using fixture::kKeyOffset;
using fixture::RecordingEnv;
using fixture::StaleSizeEnv;

// The keys of the records the checker met in tree order.
inline std::vector<std::string> KeysInOrder(DataFile& file, const FileCheck& report) {
  std::vector<std::string> keys;
  std::vector<uint8_t> buffer(file.recordSize);
  for (RecordNumber n : report.inOrder) {
    static_cast<void>(ReadRecord(file, n, buffer.data()));
    keys.push_back(KeyOf(buffer.data()));
  }
  return keys;
}

// A record buffer of the file's size holding key (status 0, links 0).
inline std::vector<uint8_t> KeyRecord(const DataFile& file, const std::string& key,
                                      uint8_t filler = 0x3C) {
  std::vector<uint8_t> r(file.recordSize, filler);
  r[0] = 0;
  SetLeftLink(r.data(), 0);
  SetRightLink(r.data(), 0);
  r[kKeyOffset] = static_cast<uint8_t>(key.size());
  for (size_t i = 0; i < key.size(); ++i) r[kKeyOffset + 1 + i] = static_cast<uint8_t>(key[i]);
  return r;
}

// A fixture tree file whose records carry the given keys, linked in that order.
inline fixture::TreeFile KeyedTree(const std::vector<std::string>& keys, uint16_t recordSize = 100,
                                   int32_t firstRecordOffset = 268) {
  fixture::TreeFile t;
  t.recordSize = recordSize;
  t.firstRecordOffset = firstRecordOffset;
  std::vector<int32_t> order;
  for (const std::string& k : keys) {
    int32_t n = t.AddRecord();
    fixture::PutText(t.Record(n), kKeyOffset, k, recordSize - kKeyOffset);
    order.push_back(n);
  }
  t.LinkTree(order, kKeyOffset);
  return t;
}

// A regular expression matching text as the headless screen shows it at exit:
// metacharacters quoted, each line broken at blanks as the console writes a
// message longer than a row. Rows of the dump end without trailing blanks; blank
// rows are left out.
inline std::string OnScreen(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::vector<std::string> rows =
        platform::BreakAtBlanks(std::string_view(text).substr(start, end - start),
                                platform::kScreenColumns, platform::kScreenColumns);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += "\n";
      for (char c : rows[i]) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
      }
    }
    if (end == text.size()) break;
    out += "\n";
    start = end + 1;
  }
  return out;
}

// Resets the console, the exit chain, the engine and the platform figures for each
// test, and gives it a temporary folder.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
    platform::ResetExitChain();
    platform::Timing() = platform::TimingState{};
    // Waits between retries return at once.
    testbbs::Engine().WaitMethod = platform::WaitInstant;
    testbbs::SetReporter(nullptr);
    testbbs::InitDataFileEngine();
    testbbs::SetHost(&env_);
    MarkDataFileClosed(testbbs::Engine(), file_);
  }
  void TearDown() override {
    CloseDataFile(file_);
    testbbs::SetReporter(nullptr);
    testbbs::SetHost(nullptr);
  }

  // Files are opened by short names in the test's own current folder, so every
  // message fits the screen rows the way a BBS path would.
  std::string Path(const std::string& name = "TREE.DAT") const { return name; }
  // Writes the fixture and opens it as file_.
  void OpenTree(const fixture::TreeFile& t, const std::string& name = "TREE.DAT") {
    t.Write(dir_.File(name));
    ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path(name))).IsOk());
  }
  fixture::Bytes FileBytes(const std::string& name = "TREE.DAT") const {
    return fixture::ReadFileBytes(dir_.File(name));
  }
  std::string Screen() const { return platform::ScreenDump(); }
  // Runs operate with header locking on and a reporter that returns, so the
  // operation unwinds with its failure pending as a caller that goes on after it
  // sees it; gives back what was reported and clears the failure. The
  // bracket is ended, and unless the test makes locks fail, every header lock
  // taken is released again.
  std::vector<Status> Returning(const std::function<void()>& operate) {
    StreamReporter reporter;
    testbbs::SetReporter(&reporter);
    const bool locking = testbbs::Engine().MultinodeLocking;
    testbbs::Engine().MultinodeLocking = true;
    env_.Clear();
    operate();
    if (!env_.failLock) {
      EXPECT_EQ(env_.Of('L').size(), env_.Of('U').size()) << "a header lock is left held";
    }
    EXPECT_EQ(file_.updateDepth, 0);
    testbbs::Engine().MultinodeLocking = locking;
    testbbs::SetReporter(nullptr);
    datafile::ClearFailure(testbbs::Engine());
    return reporter.Reports();
  }
  // One damage report whose line holds fault.
  static void ExpectDamage(const std::vector<Status>& reports, const std::string& fault) {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Kind(), FaultKind::Damage);
    EXPECT_NE(reports[0].ToString().find(fault), std::string::npos) << reports[0].ToString();
  }

  fixture::TempDir dir_{true};
  RecordingEnv env_;
  DataFile file_;
};

}  // namespace datafile::testing
