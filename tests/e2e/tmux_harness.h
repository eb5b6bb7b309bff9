// Real-terminal harness: runs a built program inside tmux at 80 x 25 on a private
// socket, types keys, reads the screen back and gets the exit status.
//
// Adding cases: put a file tests/e2e/<area>_e2e_test.cc next to this one (it is
// picked up into the e2e_tests binary by the glob), start every test with
// TW_REQUIRE_TMUX(), lay out a BBS with fixture::WriteBbs in a fixture::TempDir,
// then
//
//   e2e::Terminal t({.workDir = dir.Path()});
//   ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
//   t.Type("a");  t.Key("Enter");   // literal text, then tmux key names
//   ASSERT_TRUE(t.WaitForExit()) << t.Screen();
//   EXPECT_EQ(t.ExitStatus(), 0);
//
// Wait for what the screen must show, never sleep a fixed time. The screen stays
// readable after the program ended (remain-on-exit).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The built tarnwick binary, and the sample generator ("" when it is not built).
std::string TarnwickPath();
std::string SamplePath();

bool TmuxAvailable();

#define TW_REQUIRE_TMUX() \
  if (!::e2e::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed"

// Runs argv to its end; its standard output in *out (when given), its exit status
// as the result (-1 when it could not be started).
int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr,
            const std::string& workDir = "");

struct Launch {
  std::string program = TarnwickPath();
  std::vector<std::string> args;
  // Folder the program runs in; empty: the test's current folder.
  std::string workDir;
  // Set in the program's environment (after the unset list is applied). A UTF-8
  // locale by default, as on an operator's terminal.
  std::vector<std::pair<std::string, std::string>> env = {{"LANG", "C.UTF-8"}};
  // Removed from the program's environment, so the host's settings do not leak in.
  std::vector<std::string> unset = {"VEVIR",         "LC_ALL",   "LC_CTYPE",
                                    "TARNWICK_LPT1", "NO_COLOR", "ESCDELAY"};
  int columns = 80;
  int rows = 25;
  // Keeps every byte the program writes to the terminal (Terminal::Output): the
  // program starts only once tmux pipes the pane's output to a file.
  bool recordOutput = false;
};

class Terminal {
 public:
  explicit Terminal(const Launch& launch);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // False when tmux could not start the session (the reason is in Error()).
  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }

  // tmux key names: "Enter", "Escape", "Left", "Right", "Tab", "BSpace", "C-c",
  // "M-a", "F1", ...
  void Key(const std::string& name);
  void Keys(const std::vector<std::string>& names);
  // Several keys in one go: the terminal gets their bytes together.
  void KeysAtOnce(const std::vector<std::string>& names);
  // Literal text, each character typed as it is.
  void Type(const std::string& text);

  // The screen as rows joined with '\n' (trailing blanks trimmed), as the
  // program left it, also after it ended. Row numbers from 1.
  std::string Screen();
  std::string Row(int row);
  // The same with the terminal's colour sequences kept (capture-pane -e).
  std::string ScreenWithColours();

  // The glyph (UTF-8) and the attributes of one cell as the terminal shows it,
  // read from the rendition sequences of the visible screen (while the program
  // runs). Row and column from 1.
  struct CellLook {
    std::string glyph;
    bool bold = false, underline = false, reverse = false, blink = false;
  };
  CellLook LookAt(int row, int column);

  // Polls the screen until text appears; false after timeoutMs, or at once when
  // the program has ended without showing it.
  bool WaitFor(const std::string& text, int timeoutMs = 10000);
  // Polls until text is no longer on the screen.
  bool WaitForGone(const std::string& text, int timeoutMs = 10000);
  bool WaitForExit(int timeoutMs = 10000);
  // What the program wrote to the terminal so far (with recordOutput).
  std::string Output() const;
  // Polls until the output contains text after its last occurrence of after
  // ("" for anywhere); false after timeoutMs.
  bool WaitForOutput(const std::string& text, const std::string& after = "",
                     int timeoutMs = 10000) const;
  bool Exited();
  // The program's exit code; 128 + the signal when a signal ended it; -1 while
  // it still runs.
  int ExitStatus();

 private:
  std::vector<std::string> Tmux(std::vector<std::string> args) const;
  std::string Capture(bool colours);
  std::string StatusPath() const;

  std::string dir_;
  std::string socket_;
  int rows_ = 25;
  bool started_ = false;
  std::string error_;
};

}  // namespace e2e
