// Fuzz target of the configuration loader: the bytes of CONFIG.SL2, loaded with
// the node and chat files in a scratch folder. A loaded configuration must hold
// the file's bytes unchanged and the node file one zero record per node at least;
// a refused one never ends the process.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bbs/config.h"
#include "datafile/byte_order.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "support/bbs/test_installation.h"

namespace {

namespace fs = std::filesystem;

// NODES.SL2 starts with this many zero records, so that both a node count above
// and one below the file's record count occur.
constexpr int kNodeFileRecords = 3;
// Node counts the 16-bit node positions reach; larger ones only slow fuzzing.
constexpr int kMaxNodeCount = 255;

// The scratch folder, made and entered on first use and removed at exit.
const fs::path& ScratchFolder() {
  // Never destroyed, so the exit handler below still finds it.
  static const fs::path* folder = [] {
    std::random_device random;
    auto* path = new fs::path(fs::temp_directory_path() /
                              ("tarnwick-config-fuzz-" + std::to_string(random())));
    fs::create_directories(*path);
    std::atexit([] { fs::remove_all(ScratchFolder()); });
    fs::current_path(*path);  // the loader looks for CONFIG.SL2 here first
    platform::InitConsole(platform::ConsoleBackend::Headless);
    testbbs::InitDataFileEngine();
    // The reporter returns, so the exit path is never the outcome of an input.
    platform::AddExitStep([] { std::abort(); });
    return path;
  }();
  return *folder;
}

// A configuration path text that names a file in the scratch folder only.
bool StaysInFolder(const uint8_t* config, int offset) {
  int length = std::min<int>(config[offset], bbs::ConfigSize - offset - 1);
  for (int i = 1; i <= length; ++i) {
    uint8_t c = config[offset + i];
    if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
  }
  return true;
}

// Inputs the target does not load: node counts beyond what the 16-bit node
// positions reach only slow fuzzing (every input would write a node file of
// megabytes), and a path text leading out of the scratch folder would touch files
// of this machine. Every other input is loaded; a loader that refuses it (a
// version mismatch, a node record past the end of the node file) reports to the
// stream reporter, which returns.
bool Skipped(const uint8_t* data, size_t size) {
  if (size < static_cast<size_t>(bbs::ConfigSize)) return false;  // refused by its size
  int16_t nodeCount = datafile::GetI16(&data[59]);
  if (nodeCount > kMaxNodeCount) return true;
  return !StaysInFolder(data, 155) || !StaysInFolder(data, 201);
}

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Skipped(data, size)) return 0;
  const fs::path& folder = ScratchFolder();
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  WriteFile(folder / "CONFIG.SL2", data, size);
  std::vector<uint8_t> nodes(kNodeFileRecords * bbs::NodeRecordSize, 0);
  WriteFile(folder / "NODES.SL2", nodes.data(), nodes.size());

  static datafile::StreamReporter reporter;
  reporter.Clear();
  testbbs::SetReporter(&reporter);
  testbbs::Engine().LastIoResult = 0;
  bbs::InitConfiguration(testbbs::Installed());
  bool ok = bbs::LoadConfiguration(testbbs::Installed(),
                                   bbs::LoadConfigFile | bbs::LoadNodeFile | bbs::LoadChatFile);
  const bbs::ConfigState& state = testbbs::Installed().Config;
  // A fatal condition is never a success. (A refusal may be silent: a node or
  // chat file that cannot be had is for the shell to tell.)
  if (ok && datafile::Failed(testbbs::Engine())) std::abort();
  if (ok) {
    if (!std::equal(state.Config.bytes.begin(), state.Config.bytes.end(), data)) std::abort();
    int records = std::max<int>(kNodeFileRecords, state.Config.NodeCount() + 1);
    if (fs::file_size(folder / "NODES.SL2") !=
        static_cast<uintmax_t>(records) * bbs::NodeRecordSize)
      std::abort();
    const auto& node = state.ThisNode.bytes;
    if (std::any_of(node.begin(), node.end(), [](uint8_t b) { return b != 0; })) std::abort();
  }
  bbs::CloseConfiguration(testbbs::Installed());
  // A failed load closes what it opened; a finished one is closed above.
  if (state.configOpen || state.nodeOpen || state.chatOpen) std::abort();
  datafile::ClearFailure(testbbs::Engine());
  testbbs::SetReporter(nullptr);
  return 0;
}
