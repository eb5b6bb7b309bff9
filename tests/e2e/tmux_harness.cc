// tmux driving for the real-terminal tests: one tmux server per Terminal on a
// socket in a private folder, configured before the program starts so that the
// size, the missing status line and remain-on-exit hold from its first moment.
#include "tmux_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Pause between two looks in the polling loops below. A look itself takes longer where it starts
// tmux processes, so the real interval is this plus their run time.
constexpr int kPollMilliseconds = 20;

// Blank lines are kept, so that index + 1 stays the row number. A newline at the very end adds no
// line: "a\n\nb\n" gives three lines, and empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// No newline follows the last line. If that line is empty, splitting the result again yields one
// line fewer, which Row() answers with "" just as it would for a blank row.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string TarnwickPath() {
#ifdef TARNWICK_BINARY
  return TARNWICK_BINARY;
#else
  return "";
#endif
}

std::string SamplePath() {
#ifdef TARNWICK_SAMPLE_BINARY
  return TARNWICK_SAMPLE_BINARY;
#else
  return "";
#endif
}

// Only standard output is collected; standard error stays that of the test. A failed chdir or
// execvp in the child shows as exit status 127, while -1 stands for a failed pipe, fork or
// waitpid, or for a tool ended by a signal. *out is filled whatever the exit status, but is left
// alone on the early -1 returns.
int RunTool(const std::vector<std::string>& argv, std::string* out, const std::string& workDir) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    // Once standard output is the pipe, the child's two original descriptors go, so that the
    // executed tool does not inherit them.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    // A test run from inside tmux must not talk to the outer server.
    unsetenv("TMUX");
    // execvp wants a null-terminated array of char*. The pointers refer to the strings in argv,
    // which outlive the call.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit, not exit: the forked copy must not run the test process's exit handlers or flush its
    // copied stdio buffers a second time.
    _exit(127);
  }
  // While the parent held this write end open, the read below would not see the end of the output
  // and would block for good.
  close(pipeFds[1]);
  std::string collected;
  char buffer[4096];
  // The pipe is drained before waitpid: a tool that writes more than the pipe holds would
  // otherwise block on its write while the parent waited for its end.
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      collected.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (out) *out = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asked once per test process and then remembered. Without tmux on the PATH the child ends with
// 127, so the answer is false.
bool TmuxAvailable() {
  static const bool available = RunTool({"tmux", "-V"}) == 0;
  return available;
}

// Builds one command line, tmux new-session running env, running a shell, running the program, and
// starts it detached. Failures do not throw: they leave a reason in error_, and those before the
// session exists leave started_ false.
Terminal::Terminal(const Launch& launch) : rows_(launch.rows) {
  // Under /tmp, not TMPDIR: socket paths must stay short.
  char tmpl[] = "/tmp/tw-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set only after mkdtemp has succeeded, since the destructor removes dir_ whenever it is not
  // empty.
  dir_ = tmpl;
  socket_ = dir_ + "/socket";
  {
    // The inner block closes the stream, so the whole configuration is on disk before tmux reads
    // it.
    std::ofstream conf(dir_ + "/tmux.conf");
    conf << "set -g remain-on-exit on\n"
            "set -g status off\n"
            "set -g history-limit 100\n"
            "set -g default-terminal tmux-256color\n";
  }
  std::vector<std::string> args = {"new-session", "-d",
                                   "-s",          "tw",
                                   "-x",          std::to_string(launch.columns),
                                   "-y",          std::to_string(launch.rows)};
  std::string workDir =
      launch.workDir.empty() ? std::filesystem::current_path().string() : launch.workDir;
  // env takes the -u options first and the NAME=value words after them, so a name in both lists
  // ends up set: NO_COLOR is in the default unset list, yet a test that passes NO_COLOR=1 gets it.
  args.insert(args.end(), {"-c", workDir, "--", "env"});
  for (const std::string& name : launch.unset) args.insert(args.end(), {"-u", name});
  for (const auto& [name, value] : launch.env) args.push_back(name + "=" + value);
  // tmux 3.3 does not always learn the exit status of a pane's process, so a
  // small shell runs the program and records its status in a file first. Its
  // INT, HUP and TERM trap is a handler, not an ignore, so the program starts
  // with the default actions and reacts to Ctrl-C as on an operator's terminal.
  // With recordOutput the shell waits at a FIFO until the pane's output is piped.
  const std::string gate = dir_ + "/gate";
  if (launch.recordOutput && mkfifo(gate.c_str(), 0600) != 0) {
    error_ = "mkfifo failed";
    return;
  }
  // After -c and its script, "sh" becomes $0 and the program $1, so "$@" is the program with its
  // arguments, passed on without another round of quoting. An empty TW_E2E_GATE skips the wait.
  // For a program ended by a signal, $? is 128 plus its number.
  args.insert(args.end(),
              {"TW_E2E_STATUS=" + StatusPath(),
               "TW_E2E_GATE=" + std::string(launch.recordOutput ? gate : ""), "/bin/sh", "-c",
               "trap : INT HUP TERM; if [ -n \"$TW_E2E_GATE\" ]; then read g < "
               "\"$TW_E2E_GATE\"; fi; \"$@\"; s=$?; echo $s > \"$TW_E2E_STATUS\"; "
               "exit $s",
               "sh", launch.program});
  args.insert(args.end(), launch.args.begin(), launch.args.end());

  std::vector<std::string> argv = {"tmux", "-u", "-S", socket_, "-f", dir_ + "/tmux.conf"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (RunTool(argv) != 0) {
    error_ = "tmux new-session failed";
    return;
  }
  // Set before the gate is handled, so that the destructor still ends the server if opening the
  // gate fails.
  started_ = true;
  if (launch.recordOutput) {
    // The pipe has to be in place before the newline goes into the gate, or the program's first
    // bytes would be missing from the output file.
    Tmux({"pipe-pane", "-O", "-t", "tw", "cat >> '" + dir_ + "/output'"});
    // The shell opens the FIFO to read; a writer that cannot open it yet waits
    // (a hang guard only: the shell is starting).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd = -1;
    // With O_NONBLOCK, opening a FIFO for writing fails until a reader has it open, which lets the
    // loop keep its deadline; a blocking open could hang the test.
    while ((fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
    if (fd < 0) {
      error_ = "the program's shell did not open the gate";
      return;
    }
    // This newline completes the shell's "read g", and the program starts.
    ssize_t written = write(fd, "\n", 1);
    (void)written;
    close(fd);
  }
}

std::string Terminal::Output() const {
  std::ifstream in(dir_ + "/output", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The search begins at the start of the last occurrence of after. While after has not appeared at
// all, rfind gives npos and polling goes on. The output is checked before the deadline, so even a
// timeout of 0 gets one look.
bool Terminal::WaitForOutput(const std::string& text, const std::string& after,
                             int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string out = Output();
    size_t from = after.empty() ? 0 : out.rfind(after);
    if (from != std::string::npos && out.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }
}

// The server is ended first because it is reached through the socket inside dir_. The error_code
// form of remove_all reports failures without throwing out of the destructor.
Terminal::~Terminal() {
  if (started_) RunTool({"tmux", "-S", socket_, "kill-server"});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// A failed command and one that prints nothing both give an empty list; callers cannot tell them
// apart.
std::vector<std::string> Terminal::Tmux(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"tmux", "-u", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunTool(argv, &out) != 0) return {};
  return SplitLines(out);
}

void Terminal::Key(const std::string& name) {
  Tmux({"send-keys", "-t", "tw", name});
}

// Each key is a tmux run of its own, so the keys reach the program spaced out in time, unlike
// those of KeysAtOnce().
void Terminal::Keys(const std::vector<std::string>& names) {
  for (const std::string& name : names) Key(name);
}

void Terminal::KeysAtOnce(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "tw"};
  args.insert(args.end(), names.begin(), names.end());
  Tmux(args);
}

// With -l, "Enter" is typed as five letters and not as the key; "--" lets the text begin with a
// dash.
void Terminal::Type(const std::string& text) {
  if (!text.empty()) Tmux({"send-keys", "-t", "tw", "-l", "--", text});
}

std::string Terminal::Capture(bool colours) {
  if (!started_) return "";
  // One line of history too: when the program ends, tmux scrolls the pane up a
  // line to print its "Pane is dead" note at the bottom. Dropping the note and
  // keeping the last rows before it gives the screen the program left.
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "tw", "-S", "-1"};
  if (colours) args.push_back("-e");
  std::vector<std::string> lines = Tmux(args);
  while (!lines.empty() && lines.back().find("Pane is dead") != std::string::npos) {
    lines.pop_back();
  }
  // At 25 rows a capture can hold 26 lines. If the last was the note, 25 are left and nothing is
  // cut here; if there was no note, the oldest line, which is history, goes.
  if (lines.size() > static_cast<size_t>(rows_)) {
    lines.erase(lines.begin(), lines.end() - rows_);
  }
  return JoinLines(lines);
}

std::string Terminal::StatusPath() const {
  return dir_ + "/status";
}

std::string Terminal::Screen() {
  return Capture(false);
}

std::string Terminal::ScreenWithColours() {
  return Capture(true);
}

// Walks the visible screen from its top left, applying each rendition sequence to look, and stops
// at the wanted cell. A position beyond the captured text gives a default CellLook with an empty
// glyph.
Terminal::CellLook Terminal::LookAt(int row, int column) {
  std::vector<std::string> lines = Tmux({"capture-pane", "-p", "-e", "-t", "tw"});
  CellLook look;
  // The renditions carry over from line to line.
  for (int r = 1; r <= static_cast<int>(lines.size()); ++r) {
    const std::string& line = lines[r - 1];
    int c = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(line[i]);
      if (b == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
        // The first letter ends the sequence, and the whole sequence is skipped without counting
        // as a column.
        size_t end = line.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i);
        if (end == std::string::npos) break;
        if (line[end] == 'm') {
          std::vector<int> params;
          std::istringstream in(line.substr(i + 2, end - i - 2));
          std::string p;
          while (std::getline(in, p, ';')) params.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
          // "\x1b[m" carries no parameters and means a reset, the same as 0.
          if (params.empty()) params.push_back(0);
          for (size_t k = 0; k < params.size(); ++k) {
            switch (params[k]) {
              case 0:
                look = CellLook{};
                break;
              case 1:
                look.bold = true;
                break;
              case 4:
                look.underline = true;
                break;
              case 5:
                look.blink = true;
                break;
              case 7:
                look.reverse = true;
                break;
              case 22:
                look.bold = false;
                break;
              case 24:
                look.underline = false;
                break;
              case 25:
                look.blink = false;
                break;
              case 27:
                look.reverse = false;
                break;
              // The colour's own numbers must be stepped over, or they would be taken for
              // attributes: in "38;5;4" the 5 would set blink and the 4 underline.
              case 38:
              case 48:
                // An extended colour: "5;n" or "2;r;g;b" follow.
                k += k + 1 < params.size() && params[k + 1] == 5 ? 2 : 4;
                break;
              default:
                break;
            }
          }
        }
        i = end;
        continue;
      }
      if ((b & 0xC0) == 0x80) continue;  // inside a character
      // Every character counts as one column, so the column is right only where the characters
      // before it are one cell wide.
      ++c;
      if (r == row && c == column) {
        // The lead byte gives the length: the solid block starts with 0xE2, so three bytes are
        // taken.
        size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        look.glyph = line.substr(i, length);
        return look;
      }
    }
  }
  return CellLook{};
}

// Captures the screen anew on each call, so two calls on a running program may see different
// moments.
std::string Terminal::Row(int row) {
  std::vector<std::string> lines = SplitLines(Screen());
  if (row < 1 || row > static_cast<int>(lines.size())) return "";
  return lines[row - 1];
}

bool Terminal::Exited() {
  return ExitStatus() != -1;
}

// A status is given only when tmux reports the pane dead and the shell's status file can be read;
// otherwise, and for a session that did not start, the result is -1, which Exited() takes as not
// ended.
int Terminal::ExitStatus() {
  if (!started_) return -1;
  std::vector<std::string> out = Tmux({"display-message", "-p", "-t", "tw", "#{pane_dead}"});
  if (out.empty() || out[0] != "1") return -1;
  std::ifstream in(StatusPath());
  int status = -1;
  if (in >> status) return status;
  return -1;
}

bool Terminal::WaitFor(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before the screen is read: if the program had already ended, the capture that follows
    // is its final screen and a miss is conclusive. In the other order, text drawn just before the
    // end could be missed.
    bool ended = Exited();
    if (Screen().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }
}

// An empty capture also counts as gone, so wait for the text to appear before waiting for it to
// go.
bool Terminal::WaitForGone(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Screen().find(text) == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }
}

bool Terminal::WaitForExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Exited()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }
}

}  // namespace e2e
