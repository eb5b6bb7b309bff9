// Test platforms for the data file engine and everything built on it: an Env
// that logs every transfer and lock and can fail them on demand, and one that
// keeps each handle's idea of the file size as DOS does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"

namespace fixture {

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

  uint16_t Open(const std::string& p, platform::Access access, platform::Handle* h) override {
    uint16_t r = EnvWrapper::Open(p, access, h);
    calls.push_back({'O', r == 0 ? *h : platform::kNoHandle, 0, 0});
    return r;
  }
  // Positioned transfers reach Seek and Read or Write here through EnvWrapper,
  // so they are logged as 'R' and 'W' at their position, and a subclass that
  // changes Read or Write changes them too.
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
  uint16_t Open(const std::string& p, platform::Access access, platform::Handle* h) override {
    uint16_t r = RecordingEnv::Open(p, access, h);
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

}  // namespace fixture
