// The body of the USER.SL2 and ALIAS.SL2 fuzz targets: the input bytes become one
// of the two files of a scratch BBS whose other file is a small healthy sample,
// and are worked through the BBS layer as the commands, X-Ref and the checker do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "datafile/check.h"
#include "datafile/report.h"
#include "datafile/tree.h"
#include "datafile/walk.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"
#include "xref/engine.h"
#include "xref/xref.h"

namespace datafuzz {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::Text;

enum class FuzzedFile { User, Alias };

// Names looked up in every run besides those the walks meet.
constexpr int kNamesPerWalk = 6;
constexpr const char* kNewAlias = "FUZZ ALIAS";

// The sample the other file comes from; the seed corpus is written by
// tarnwick-sample with the same figures (write_data_file_seeds.cmake).
constexpr int kSampleUsers = 8;
constexpr int kSampleAliases = 6;
constexpr uint32_t kSampleSeed = 1;

[[noreturn]] inline void Finding(const char* what) {
  std::fprintf(stderr, "data file fuzz: %s\n", what);
  std::abort();
}

// Keeps every report like a StreamReporter and notes the first fatal one: from
// then on the real program has ended, so nothing may reach either file.
class Reporter : public datafile::StreamReporter {
 public:
  void Fatal(const datafile::Status& fault) override {
    StreamReporter::Fatal(fault);
    fatalSeen = true;
  }
  bool fatalSeen = false;
};

// Fails the run when anything is written after the first fatal report.
class WriteGuardEnv : public platform::EnvWrapper {
 public:
  explicit WriteGuardEnv(const Reporter& reporter)
      : EnvWrapper(platform::PosixEnv()), reporter_(reporter) {}
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (reporter_.fatalSeen) Finding("a write after a fatal report");
    return EnvWrapper::Write(h, b, c, d);
  }
  // Waits between retries return at once.
  void ReleaseSlice() override {}

 private:
  const Reporter& reporter_;
};

inline Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Finding("cannot write the scratch files");
}

// The scratch folder (current folder, removed at exit) and the healthy sample.
struct Scratch {
  fs::path folder;
  Bytes user, alias;
};

inline const Scratch& Setup() {
  // Never destroyed, so the exit handler below still finds it.
  static const Scratch* scratch = [] {
    auto* s = new Scratch;
    std::random_device random;
    s->folder = fs::temp_directory_path() / ("tarnwick-data-fuzz-" + std::to_string(random()));
    fs::create_directories(s->folder);
    std::atexit([] { fs::remove_all(Setup().folder); });
    fs::current_path(s->folder);  // an all-zero configuration names the current folder
    platform::InitConsole(platform::ConsoleBackend::Headless);
    testbbs::ResetInstallation();
    if (!sample::WriteSampleBbs(s->folder.string(), kSampleUsers, kSampleAliases, kSampleSeed,
                                false)) {
      Finding("cannot write the sample BBS");
    }
    s->user = ReadBytes(s->folder / "USER.SL2");
    s->alias = ReadBytes(s->folder / "ALIAS.SL2");
    return s;
  }();
  return *scratch;
}

// Ending the process is never the outcome of a fuzz input: the reporter returns.
inline void ExitTaken() {
  Finding("the exit path was taken");
}

// X-Ref's four passes as the command runs them, without the panel.
inline void RunCrossReference() {
  xref::XrefObserver quiet;
  xref::BeginRun(testbbs::Run());
  // A damaged file is what is fuzzed: a fault ends the passes, and is not judged.
  for (int pass = 1; pass <= 4; ++pass)
    static_cast<void>(xref::RunPass(testbbs::Run(), pass, quiet));
}

// Up to kNamesPerWalk names of the tree of file, taken at offset, in key order;
// every alias's owner is looked up as the List command does.
inline std::vector<Text> WalkNames(datafile::DataFile& file, int offset, bool lookUpOwners) {
  std::vector<Text> names;
  datafile::RecordNumber root = 0;
  // A damaged file is what is fuzzed: every fault is taken, none is judged here.
  static_cast<void>(datafile::TreeRoot(file, root));
  static_cast<void>(
      datafile::WalkInOrder(file, root, [&](datafile::RecordNumber, const uint8_t* record) {
        if (names.size() < static_cast<size_t>(kNamesPerWalk)) {
          names.push_back(bbs::GetTextField(record, offset));
        }
        if (lookUpOwners) {
          bbs::UserRecord owner;
          bbs::RecordNumber n = 0;
          static_cast<void>(bbs::FindUser(
              testbbs::Installed(), bbs::GetTextField(record, bbs::RealNameOffset), owner, n));
        }
        return !datafile::Failed(testbbs::Engine());
      }));
  return names;
}

// Both files judged as tarnwickctl check judges them: by path, the header
// geometry first, then both read and checked while both header locks are held.
inline bool CheckBoth() {
  for (const datafile::FileCheck& check :
       xref::CheckFilesAt(testbbs::Engine(), testbbs::Installed().Files.UserFile.file.path,
                          testbbs::Installed().Files.AliasFile.file.path, nullptr)) {
    if (!check.Clean()) return false;
  }
  return true;
}

inline void Work() {
  // The checker first, as tarnwickctl check runs it.
  const bool healthy = CheckBoth();
  std::vector<Text> users =
      WalkNames(testbbs::Installed().Files.UserFile, bbs::RealNameOffset, false);
  std::vector<Text> aliases =
      WalkNames(testbbs::Installed().Files.AliasFile, bbs::AliasNameOffset, true);

  bbs::UserRecord user;
  bbs::AliasRecord alias;
  bbs::RecordNumber userNumber = 0, aliasNumber = 0;
  for (const Text& name : users) {
    static_cast<void>(bbs::FindUser(testbbs::Installed(), name, user, userNumber));
  }
  for (const Text& name : aliases) {
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), name, alias, aliasNumber));
  }
  static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(kNewAlias), user, userNumber));

  // Add an alias to the first user, then delete the first alias found.
  if (!users.empty()) {
    static_cast<void>(bbs::FindUser(testbbs::Installed(), users.front(), user, userNumber));
    if (userNumber != 0) {
      static_cast<void>(bbs::AddUserAlias(testbbs::Installed(), userNumber, user, user.RealName(),
                                          Text(kNewAlias), alias, aliasNumber));
    }
  }
  if (!aliases.empty()) {
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), aliases.front(), alias, aliasNumber));
    if (aliasNumber != 0)
      static_cast<void>(
          bbs::DeleteUserAlias(testbbs::Installed(), aliases.front(), alias, user, userNumber));
  }
  static_cast<void>(bbs::DeleteAlias(testbbs::Installed(), Text(kNewAlias)));

  RunCrossReference();
  // Files the checker passed stay sound through every operation that succeeded.
  if (healthy && !datafile::Failed(testbbs::Engine()) && !CheckBoth()) {
    Finding("sound files were left damaged");
  }
}

inline int Run(FuzzedFile fuzzed, const uint8_t* data, size_t size) {
  const Scratch& scratch = Setup();
  const bool userFuzzed = fuzzed == FuzzedFile::User;
  if (userFuzzed) {
    WriteBytes(scratch.folder / "USER.SL2", data, size);
    WriteBytes(scratch.folder / "ALIAS.SL2", scratch.alias.data(), scratch.alias.size());
  } else {
    WriteBytes(scratch.folder / "USER.SL2", scratch.user.data(), scratch.user.size());
    WriteBytes(scratch.folder / "ALIAS.SL2", data, size);
  }

  static Reporter reporter;
  static WriteGuardEnv env(reporter);
  reporter.Clear();
  reporter.fatalSeen = false;
  platform::ResetExitChain();
  testbbs::ResetInstallation();
  platform::AddExitStep(ExitTaken);  // runs first, before the installation's steps
  testbbs::Engine().WaitMethod = platform::WaitInstant;
  testbbs::SetReporter(&reporter);
  testbbs::SetHost(&env);

  if (bbs::OpenUserFiles(testbbs::Installed()).IsOk()) Work();
  bbs::CloseInstallation(testbbs::Installed());

  datafile::ClearFailure(testbbs::Engine());
  testbbs::SetHost(nullptr);
  testbbs::SetReporter(nullptr);
  platform::ResetExitChain();
  return 0;
}

}  // namespace datafuzz
