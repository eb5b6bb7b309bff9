// Console output: a full screen of cell writes on the headless console, and the
// same on the terminal backend over a pseudo-terminal, where the bytes sent to
// the terminal per screen are reported (coalescing keeps them near one frame).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "console/box.h"
#include "console/screen.h"
#include "platform/console.h"

namespace {

// 2000 single-cell writes in changing colours, as a progress display makes them.
void WriteScreen(int pass) {
  for (int i = 0; i < 2000; ++i) {
    platform::GotoXY(i % 80 + 1, i / 80 + 1);
    platform::TextColor(static_cast<uint8_t>((i + pass) % 16));
    platform::WriteChar(static_cast<uint8_t>('A' + (i + pass) % 26));
  }
}

void BM_HeadlessScreenOfWrites(benchmark::State& state) {
  platform::HeadlessReset();
  int pass = 0;
  for (auto _ : state) WriteScreen(pass++);
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_HeadlessScreenOfWrites);

void BM_CrossReferencePanel(benchmark::State& state) {
  platform::HeadlessReset();
  for (auto _ : state) console::DrawBox(10, 70, 7, 18, 11, 1, console::BoxSolid, true);
}
BENCHMARK(BM_CrossReferencePanel);

void BM_TerminalScreenOfWrites(benchmark::State& state) {
  setenv("TERM", "xterm-256color", 1);
  int master = -1, slave = -1;
  winsize w{};
  w.ws_col = 80;
  w.ws_row = 25;
  if (openpty(&master, &slave, nullptr, nullptr, &w) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  std::thread reader([&] {
    char buffer[8192];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  });
  platform::InitConsoleOn(slave, slave);
  uint64_t start = platform::TerminalBytesWritten();
  int pass = 0;
  for (auto _ : state) {
    WriteScreen(pass++);
    platform::RefreshConsole();
  }
  uint64_t bytes = platform::TerminalBytesWritten() - start;
  state.counters["terminal_bytes_per_screen"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  platform::HeadlessReset();
  close(slave);
  reader.join();
  close(master);
}
BENCHMARK(BM_TerminalScreenOfWrites);

}  // namespace

BENCHMARK_MAIN();
