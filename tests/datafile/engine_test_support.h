// Shared pieces of the engine's tests: a fixture that resets every process-wide
// state, an instrumented Env that logs and can fail transfers and locks, one that
// keeps each handle's idea of the file size as DOS does, and keyed test records.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/integrity.h"
#include "datafile/record_cache.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "support/fixture.h"
#include "support/tree_keys.h"

namespace datafile::testing {

using fixture::CompareKeys;
using fixture::KeyOf;
using fixture::kKeyOffset;

// The keys of the records the checker met in tree order.
inline std::vector<std::string> KeysInOrder(DataFile& file, const IntegrityReport& report) {
  std::vector<std::string> keys;
  std::vector<uint8_t> buffer(file.recordSize);
  for (RecordNumber n : report.inOrder) {
    ReadRecord(file, n, buffer.data());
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
// metacharacters quoted, a line break after every 80 columns of a wrapped line.
// Rows of the dump end without trailing blanks; blank rows are left out.
inline std::string OnScreen(const std::string& text) {
  std::string out;
  int column = 0;
  for (char c : text) {
    if (c == '\n') {
      out += "\n";
      column = 0;
      continue;
    }
    if (column == platform::kScreenColumns) {
      // A blank that ends a full row is trimmed from the dump.
      if (out.back() == ' ') out += '?';
      out += "\n";
      column = 0;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
    ++column;
  }
  return out;
}

// One host call as the engine made it.
struct Call {
  char kind;  // 'O' open, 'R' read, 'W' write, 'L' lock, 'U' unlock, 'C' commit, 'D' duplicate
  platform::Handle handle;
  int32_t position;  // file position of a transfer, offset of a lock
  uint32_t count;    // bytes asked for, or lock length
};

// Logs every transfer and lock with its position and count, and fails them on
// demand: a hook returning non-zero answers the call with that code instead.
class RecordingEnv : public platform::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(platform::PosixEnv()) {}

  std::function<uint16_t(const Call&)> failRead, failWrite, failLock;
  std::function<uint16_t(platform::Handle)> failFileSize;
  std::vector<Call> calls;

  std::vector<Call> Of(char kind) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  void Clear() { calls.clear(); }

  uint16_t Open(const std::string& p, platform::Handle* h) override {
    uint16_t r = EnvWrapper::Open(p, h);
    calls.push_back({'O', r == 0 ? *h : platform::kNoHandle, 0, 0});
    return r;
  }
  uint16_t Seek(platform::Handle h, int32_t p) override {
    positions_[h] = p;
    return EnvWrapper::Seek(h, p);
  }
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    Call call{'R', h, positions_[h], c};
    calls.push_back(call);
    if (failRead) {
      if (uint16_t code = failRead(call)) {
        *d = 0;
        return code;
      }
    }
    uint16_t r = EnvWrapper::Read(h, b, c, d);
    positions_[h] += *d;
    return r;
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    Call call{'W', h, positions_[h], c};
    calls.push_back(call);
    if (failWrite) {
      if (uint16_t code = failWrite(call)) {
        *d = 0;
        return code;
      }
    }
    uint16_t r = EnvWrapper::Write(h, b, c, d);
    positions_[h] += *d;
    return r;
  }
  uint16_t Lock(platform::Handle h, bool u, uint32_t o, uint32_t l) override {
    Call call{u ? 'U' : 'L', h, static_cast<int32_t>(o), l};
    calls.push_back(call);
    if (failLock) {
      if (uint16_t code = failLock(call)) return code;
    }
    return EnvWrapper::Lock(h, u, o, l);
  }
  uint16_t FileSize(platform::Handle h, int32_t* s) override {
    if (failFileSize) {
      if (uint16_t code = failFileSize(h)) return code;
    }
    return EnvWrapper::FileSize(h, s);
  }
  uint16_t Commit(platform::Handle h) override {
    calls.push_back({'C', h, 0, 0});
    return EnvWrapper::Commit(h);
  }
  uint16_t Duplicate(platform::Handle h, platform::Handle* d) override {
    calls.push_back({'D', h, 0, 0});
    return EnvWrapper::Duplicate(h, d);
  }
  // Waits of the engine return at once in tests; nothing to give back.
  void ReleaseSlice() override {}

 private:
  std::map<platform::Handle, int32_t> positions_;
};

// DOS semantics of file size: a handle knows the size the file had when it was
// opened, grown only by its own writes; reads past it end short.
class StaleSizeEnv : public RecordingEnv {
 public:
  uint16_t Open(const std::string& p, platform::Handle* h) override {
    uint16_t r = RecordingEnv::Open(p, h);
    if (r == 0) {
      int32_t size = 0;
      EnvWrapper::FileSize(*h, &size);
      known_[*h] = size;
    }
    return r;
  }
  uint16_t Seek(platform::Handle h, int32_t p) override {
    at_[h] = p;
    return RecordingEnv::Seek(h, p);
  }
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    int32_t room = known_[h] - at_[h];
    uint16_t asked = static_cast<uint16_t>(room < 0 ? 0 : (room < c ? room : c));
    uint16_t r = RecordingEnv::Read(h, b, asked, d);
    calls.back().count = c;  // log what the engine asked for
    at_[h] += *d;
    return r;
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    uint16_t r = RecordingEnv::Write(h, b, c, d);
    at_[h] += *d;
    if (at_[h] > known_[h]) known_[h] = at_[h];
    return r;
  }
  uint16_t FileSize(platform::Handle h, int32_t* s) override {
    *s = known_[h];
    return 0;
  }

 private:
  std::map<platform::Handle, int32_t> known_, at_;
};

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
    platform::Timing().WaitMethod = platform::WaitInstant;
    InitDataFileEngine();
    platform::SetEnv(&env_);
    MarkDataFileClosed(file_);
  }
  void TearDown() override {
    CloseDataFile(file_);
    platform::SetEnv(nullptr);
  }

  // Files are opened by short names in the test's own current folder, so every
  // message fits the screen rows the way a BBS path would.
  std::string Path(const std::string& name = "TREE.DAT") const { return name; }
  // Writes the fixture and opens it as file_.
  void OpenTree(const fixture::TreeFile& t, const std::string& name = "TREE.DAT") {
    t.Write(dir_.File(name));
    ASSERT_TRUE(OpenDataFile(file_, platform::Text(Path(name))));
  }
  fixture::Bytes FileBytes(const std::string& name = "TREE.DAT") const {
    return fixture::ReadFileBytes(dir_.File(name));
  }
  std::string Screen() const { return platform::ScreenDump(); }

  fixture::TempDir dir_{true};
  RecordingEnv env_;
  DataFile file_;
};

}  // namespace datafile::testing
