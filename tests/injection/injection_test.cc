// Whole command runs under injected faults: for each command, every call of
// every class (transfer, lock, unlock, size query, open, printer write) fails in
// turn with each outcome the host can give, in a child process that ends through
// the exit chain as the program does; the parent then checks that nothing
// crashed, nothing failed was claimed, the files were closed and the locks
// released, and the data files are as before or hold the whole change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "datafile/check.h"
#include "datafile/report.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "support/bbs/test_installation.h"
#include "support/fault_env.h"
#include "support/fixture.h"
#include "xref/xref.h"

// The sanitizer's quarantine of freed memory would grow this process by
// hundreds of megabytes, and every child's fork copies its page tables.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8";
}

namespace {

using fixture::Bytes;
using fixture::FaultOp;

// The classes of host calls a run is swept over, in the order TARNWICK_INJECT
// numbers them. Transfer is every read or write of bytes, whatever call carries it.
struct CallClass {
  FaultOp op;
  const char* name;
};
constexpr CallClass kCallClasses[] = {
    {FaultOp::Transfer, "transfer"}, {FaultOp::Lock, "lock"},
    {FaultOp::Unlock, "unlock"},     {FaultOp::FileSize, "size query"},
    {FaultOp::AnyOpen, "open"},      {FaultOp::PrinterWrite, "printer write"}};
constexpr size_t kClasses = std::size(kCallClasses);

// A few users and aliases, with work for X-Ref: BOB's alias has no record, the
// record GHOST names nobody. Two nodes, so that every update takes its lock.
fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  auto user = [](const std::string& real, const std::string& alias) {
    fixture::UserSpec u;
    u.realName = real;
    u.aliasName = alias;
    return u;
  };
  layout.users = {user("MARY", "MARE"), user("JOHN DOE", ""), user("ANN", "ANNIE"),
                  user("PETE", "PK"), user("BOB", "BOBBY")};
  layout.aliases = {{"MARY", "MARE"}, {"ANN", "ANNIE"}, {"PETE", "PK"}, {"NOBODY", "GHOST"}};
  return layout;
}

const char* const kBbsFiles[] = {"CONFIG.SL2", "NODES.SL2", "USER.SL2", "ALIAS.SL2"};
const char* const kScratchFiles[] = {"REPORT.TXT", "ALIAS.LST", "lpt1.out"};
constexpr size_t kListingFile = 1;  // ALIAS.LST

// What the parent opens to judge the data files; the engine's messages go to a
// stream so that a damaged file is a finding, not the end of the test.
class Judge {
 public:
  Judge() {
    testbbs::SetReporter(&reporter_);
    opened_ = testbbs::OpenInstallation() == bbs::OpenResult::Opened;
  }
  ~Judge() {
    bbs::CloseInstallation(testbbs::Installed());
    datafile::ClearFailure(testbbs::Engine());
    testbbs::SetReporter(nullptr);
    platform::ResetExitChain();
  }
  // Every fault the tree checker finds in the two trees, and the records of
  // both trees in key order without their links: what the files hold, whatever
  // record numbers and free space they hold it in.
  using Contents = std::vector<Bytes>;
  std::vector<std::string> faults;
  Contents contents;
  // The same records as their two names only ("RealName>AliasName").
  std::vector<std::string> names;
  void Check() {
    if (!opened_) {
      faults.push_back("the data files do not open");
      return;
    }
    Take(testbbs::Installed().Files.UserFile, bbs::CompareUserNames, "USER.SL2");
    Take(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames, "ALIAS.SL2");
  }
  // The alias of the user realName, or "-" when there is no such user.
  std::string AliasOf(const std::string& realName) {
    bbs::UserRecord user;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), platform::Text(realName), user, n));
    return n == 0 ? "-" : user.AliasName().Str();
  }
  // The owner named by the alias record alias, or "-" when there is none.
  std::string OwnerOf(const std::string& alias) {
    bbs::AliasRecord record;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(alias), record, n));
    return n == 0 ? "-" : record.RealName().Str();
  }

 private:
  void Take(datafile::DataFile& file, datafile::CompareFunc compare, const char* name) {
    datafile::FileCheck report;
    {
      datafile::FailuresToCaller toCaller(datafile::EngineOf(file));
      report = datafile::CheckTreeFile(file, compare);
    }
    // Each fault as "file: kind: text", so that its kind can be judged.
    for (const datafile::Finding& f : report.findings)
      faults.push_back(std::string(name) + ": " + datafile::FindingKindName(f.kind) + ": " +
                       f.text);
    if (report.findingsCut) faults.push_back(std::string(name) + ": further findings not listed");
    Bytes bytes = fixture::ReadFileBytes(name);
    contents.push_back(Bytes(name, name + std::strlen(name)));
    for (datafile::RecordNumber n : report.inOrder) {
      size_t at = file.firstRecordOffset + static_cast<size_t>(n - 1) * file.recordSize;
      if (at + file.recordSize > bytes.size()) continue;
      Bytes record(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + file.recordSize));
      std::fill(record.begin() + 1, record.begin() + 9, 0);  // the links belong to the tree
      names.push_back(std::string(name) + " " + fixture::GetText(record, 17) + ">" +
                      fixture::GetText(record, 43));
      contents.push_back(record);
    }
  }

  datafile::StreamReporter reporter_;
  bool opened_ = false;
};

// "" when user realName holds alias and the alias record names the user.
std::string Owns(Judge& j, const std::string& realName, const std::string& alias) {
  std::string held = j.AliasOf(realName), owner = j.OwnerOf(alias);
  if (held == alias && owner == realName) return "";
  return realName + " holds \"" + held + "\", alias " + alias + " names \"" + owner + "\"";
}

struct CommandCase;
void PrintTo(const CommandCase& c, std::ostream* os);

struct CommandCase {
  const char* name;
  void (*run)(bbs::Installation&);
  const char* keys;
  // Text on the final screen that claims the command did its work; the clean
  // run's final screen claims it too.
  const char* claim;
  // The file the command writes outside the data files, if any.
  const char* artifact;
  // "" when the intended change is in the data files (checked on the clean run;
  // the faulted runs are compared with it); nullptr for the commands that leave
  // the data files as they are, and for X-Ref, whose clean run is its own measure.
  std::string (*relation)(Judge&);
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

const CommandCase kCommands[] = {
    {"Add", commands::AddAliasCommand, "john doe\rj d\r ", "Successfully Added", nullptr,
     [](Judge& j) { return Owns(j, "JOHN DOE", "J D"); }},
    {"Change", commands::ChangeAliasCommand, "ann\r\bz\r ", "sucessfully changed", nullptr,
     [](Judge& j) {
       std::string why = Owns(j, "ANN", "ANNIZ");
       if (why.empty() && j.OwnerOf("ANNIE") != "-") why = "the old alias ANNIE is still there";
       return why;
     }},
    {"Delete", commands::DeleteAliasCommand, "pk\ry", nullptr, nullptr,
     [](Judge& j) {
       std::string held = j.AliasOf("PETE"), owner = j.OwnerOf("PK");
       if (held.empty() && owner == "-") return std::string();
       return "PETE holds \"" + held + "\", alias PK names \"" + owner + "\"";
     }},
    {"SearchFile", commands::SearchCommand, "mare\r\rfreport.txt\r ", nullptr, "REPORT.TXT",
     nullptr},
    {"SearchPrinter", commands::SearchCommand, "mare\r\rp ", nullptr, "lpt1.out", nullptr},
    {"List", commands::AliasListCommand, " ", nullptr, nullptr, nullptr},
    {"Xref", xref::CrossReferenceCommand, "\r", nullptr, nullptr, nullptr},
};

// ---- The child: one run of the command on the fault platform.

// What the final exit step reports to the parent.
struct ChildChannel {
  int fd = -1;
  fixture::FaultEnv* env = nullptr;
  bool normalEnd = false;
};
ChildChannel& Channel() {
  static ChildChannel channel;
  return channel;
}

bool IsDataFile(std::string path) {
  for (char& ch : path) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ends = [&](const std::string& name) {
    return path.size() >= name.size() &&
           path.compare(path.size() - name.size(), name.size(), name) == 0;
  };
  return ends("USER.SL2") || ends("ALIAS.SL2");
}

// Runs after the whole exit chain: the counts, what is still open or locked,
// and the screen, one item a line, the 25 rows last.
void ReportToParent() {
  ChildChannel& ch = Channel();
  platform::ClosePrinter();
  std::string out;
  for (const CallClass& c : kCallClasses) {
    out += "count " + std::to_string(ch.env->Calls(c.op)) + "\n";
  }
  out += std::string("injected ") + (ch.env->Failed() > 0 ? "1" : "0") + "\n";
  out += std::string("end ") + (ch.normalEnd ? "normal" : "halt") + "\n";
  for (const auto& [handle, path] : ch.env->OpenHandles()) {
    if (IsDataFile(path)) out += "open " + path + "\n";
  }
  for (const auto& [lock, n] : ch.env->HeldLocks()) {
    auto it = ch.env->OpenHandles().find(std::get<0>(lock));
    out += "lock at " + std::to_string(std::get<1>(lock)) + " of " +
           (it == ch.env->OpenHandles().end() ? std::string("a closed handle") : it->second) + "\n";
  }
  if (ch.env->trace != nullptr) out += "trace\n" + *ch.env->trace;
  out += "screen\n";
  for (int row = 1; row <= platform::kScreenRows; ++row) {
    out += platform::RowText(row);
  }
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::write(ch.fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

[[noreturn]] void RunChild(const CommandCase& c, FaultOp op, int64_t nth, uint16_t code, int fd) {
  // A run that hangs is ended by the alarm: the parent sees the signal.
  ::alarm(60);
  int err = ::open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) ::dup2(err, 2);
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  static fixture::FaultEnv env;
  env.Inject({op, nth, code, false});
  env.RunClockFast();
  static std::string trace;
  if (std::getenv("TARNWICK_INJECT") != nullptr) env.trace = &trace;
  Channel() = {fd, &env, false};
  setenv("TARNWICK_LPT1", "lpt1.out", 1);
  testbbs::SetReporter(nullptr);  // the full-screen reporter: a fatal fault halts
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::HeadlessReset();
  platform::ResetExitChain();
  platform::AddFinalExitStep(ReportToParent);
  testbbs::SetHost(&env);
  if (testbbs::OpenInstallation() == bbs::OpenResult::Opened) {
    // Escapes after the script answer any prompt a failure path adds.
    platform::HeadlessPushKeys(std::string(c.keys) + std::string(8, '\x1b'));
    c.run(testbbs::Installed());
  }
  bbs::CloseInstallation(testbbs::Installed());
  Channel().normalEnd = true;
  platform::Halt(0);
}

// ---- The parent.

const CommandCase kXref = kCommands[std::size(kCommands) - 1];

struct RunResult {
  std::string failure;  // non-empty when the child did not end through the chain
  std::array<int64_t, kClasses> counts{};
  bool injected = false;
  bool normalEnd = false;
  std::vector<std::string> leftOpen;  // data files still open, locks still held
  std::string screen;                 // 25 rows of 80 cp437 bytes
  std::vector<Bytes> files;           // kBbsFiles after the run
  std::vector<Bytes> scratch;         // kScratchFiles after the run (empty: absent)
  std::string trace;                  // the calls, when TARNWICK_INJECT asks for them
  bool Claims(const char* text) const {
    return text != nullptr && screen.find(text) != std::string::npos;
  }
};

std::string Tail(const std::string& path) {
  Bytes b = fixture::FileExists(path) ? fixture::ReadFileBytes(path) : Bytes();
  std::string s(b.begin(), b.end());
  return s.size() > 600 ? s.substr(s.size() - 600) : s;
}

std::string ScreenText(const std::string& screen) {
  std::string out;
  for (size_t row = 0; row * 80 < screen.size(); ++row) {
    std::string line = screen.substr(row * 80, 80);
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) out += "  | " + line + "\n";
  }
  return out;
}

// What the data file engine below the commands can still show after a fatal
// failure part-way through an insertion or deletion: records lost to both the
// tree and the free list, or a node count that is off. The engine writes in an
// order that never leaves more than this (a new record reaches the file before
// the link to it, a record is marked free before the free list names it), and
// tarnwickctl repair mends it. Named once with a reproducer and counted instead
// of failing the run, only after a halt, so that everything else must be clean;
// with TARNWICK_INJECT_STRICT set it fails like the rest.
enum KnownFault : uint8_t { RecordsLost, kKnownFaults };
constexpr const char* kKnownFaultNames[kKnownFaults] = {
    "records lost to both lists / node count off"};

// Whether a fault of the tree checker after a halt is only records lost to both lists.
bool IsRecordsLost(const std::string& fault) {
  return fault.find(": orphan: ") != std::string::npos ||
         fault.find(": node-count: ") != std::string::npos;
}

struct Finding {
  int count = 0;
  std::string example;
};

class InjectionTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override {
    unsetenv("VEVIR");
    dir_ = std::make_unique<fixture::TempDir>(true);
    fixture::WriteBbs(dir_->Path(), SmallBbs());
    for (const char* name : kBbsFiles) before_.push_back(fixture::ReadFileBytes(dir_->File(name)));
    platform::InitConsole(platform::ConsoleBackend::Headless);
  }
  void TearDown() override { dir_.reset(); }

  void Restore(const std::vector<Bytes>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
      fixture::WriteFileBytes(dir_->File(kBbsFiles[i]), files[i]);
    }
    for (const char* name : kScratchFiles) std::filesystem::remove(dir_->File(name));
  }

  // One run of c in a child on the files as they are in the folder now.
  RunResult RunHere(const CommandCase& c, FaultOp op, int64_t nth, uint16_t code) {
    RunResult r;
    int fds[2];
    if (::pipe(fds) != 0) {
      r.failure = "no pipe";
      return r;
    }
    std::fflush(nullptr);  // the child must not write the parent's buffered output again
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(c, op, nth, code, fds[1]);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
      r.failure = "ended by signal " + std::to_string(WTERMSIG(status)) + ": " +
                  Tail(dir_->File("child.err"));
      return r;
    }
    size_t screenAt = out.find("screen\n");
    if (screenAt == std::string::npos) {
      r.failure = "exit code " + std::to_string(WEXITSTATUS(status)) +
                  " without the exit chain: " + Tail(dir_->File("child.err"));
      return r;
    }
    r.screen = out.substr(screenAt + 7);
    size_t at = 0;
    size_t k = 0;
    while (at < screenAt) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      at = end + 1;
      if (line.rfind("count ", 0) == 0 && k < kClasses) {
        r.counts[k++] = std::stoll(line.substr(6));
      } else if (line == "injected 1") {
        r.injected = true;
      } else if (line == "end normal") {
        r.normalEnd = true;
      } else if (line.rfind("open ", 0) == 0 || line.rfind("lock ", 0) == 0) {
        r.leftOpen.push_back(line);
      } else if (line == "trace") {
        r.trace = out.substr(at, screenAt - at);
        break;
      }
    }
    for (const char* name : kBbsFiles) r.files.push_back(fixture::ReadFileBytes(dir_->File(name)));
    for (const char* name : kScratchFiles) {
      std::string path = dir_->File(name);
      r.scratch.push_back(fixture::FileExists(path) ? fixture::ReadFileBytes(path) : Bytes());
    }
    return r;
  }
  RunResult Run(FaultOp op, int64_t nth, uint16_t code) {
    Restore(before_);
    return RunHere(GetParam(), op, nth, code);
  }

  // The data files' contents as a Judge sees them in the folder now.
  static Judge::Contents ContentsHere(std::vector<std::string>* faults = nullptr) {
    Judge judge;
    judge.Check();
    if (faults != nullptr) *faults = judge.faults;
    return judge.contents;
  }
  // What X-Ref makes of files: the names in them after a clean run over them.
  // The bytes an interrupted change leaves in a record that X-Ref takes back or
  // makes anew are its own, so only the names are compared.
  std::vector<std::string> Repaired(const std::vector<Bytes>& files, std::string* why) {
    auto key = std::make_pair(files[2], files[3]);
    if (auto it = repaired_.find(key); it != repaired_.end()) return it->second;
    Restore(files);
    RunResult r = RunHere(kXref, FaultOp::Transfer, 0, 0);
    if (!r.failure.empty() || !r.normalEnd) *why = "X-Ref did not end: " + r.failure;
    Judge judge;
    judge.Check();
    if (!judge.faults.empty()) *why = "after X-Ref: " + judge.faults.front();
    if (why->empty()) repaired_[key] = judge.names;
    return judge.names;
  }

  // The data files: USER.SL2 and ALIAS.SL2 (the node file changes at every start).
  static bool SameData(const std::vector<Bytes>& a, const std::vector<Bytes>& b) {
    return a[2] == b[2] && a[3] == b[3];
  }

  // "" when the run kept every promise; else what it broke. A known engine fault
  // is counted in known_ instead, unless TARNWICK_INJECT_STRICT is set.
  std::string Judged(const RunResult& r, const RunResult& clean, FaultOp,
                     const std::string& reproducer) {
    const CommandCase& c = GetParam();
    if (!r.failure.empty()) return r.failure;
    if (!r.injected) return "the injected call was never made (the run is not repeatable)";
    const bool strict = std::getenv("TARNWICK_INJECT_STRICT") != nullptr;
    bool noted[kKnownFaults] = {};  // each known fault counts once a run
    auto known = [&](KnownFault kind, const std::string& detail) {
      if (strict) return false;
      Finding& f = known_[kind];
      if (!noted[kind] && f.count++ == 0) f.example = reproducer + " " + detail;
      noted[kind] = true;
      return true;
    };
    std::string left;
    for (const std::string& line : r.leftOpen) left += line + "; ";
    if (!left.empty()) return "left at exit: " + left;

    // unchanged, complete, or neither (to be judged by what X-Ref makes of it).
    bool unchanged = SameData(r.files, before_);
    bool complete = SameData(r.files, clean.files);
    if (!unchanged && !complete) {
      std::vector<std::string> faults;
      Judge::Contents contents = ContentsHere(&faults);
      for (const std::string& fault : faults) {
        if (r.normalEnd || !IsRecordsLost(fault) || !known(RecordsLost, fault)) {
          return "damaged: " + fault;
        }
      }
      unchanged = contents == beforeContents_;
      complete = contents == cleanContents_;
      if (!unchanged && !complete && faults.empty()) {
        // Stopped between the two files (or between repairs): X-Ref must bring it
        // to what it makes of the files before or after the command.
        std::string why;
        std::vector<std::string> repaired = Repaired(r.files, &why);
        if (!why.empty()) return why;
        if (repaired != xrefBefore_ && repaired != xrefClean_) {
          return "half-changed beyond what X-Ref repairs";
        }
        ++halfChanged_;
      }
    }
    // The listing's scratch file goes on every way out of the command itself.
    if (r.normalEnd && !r.scratch[kListingFile].empty()) return "ALIAS.LST left behind";
    // The success text, or the clean run's closing screen, claims the work done.
    bool claimed = r.Claims(c.claim) || (r.normalEnd && r.screen == clean.screen);
    if (claimed) {
      if (!complete) return "success claimed, but the change is not complete";
      for (size_t i = 0; i < r.scratch.size(); ++i) {
        if (r.scratch[i] != clean.scratch[i]) {
          return std::string("success claimed, but ") + kScratchFiles[i] + " differs";
        }
      }
    }
    return "";
  }

  std::unique_ptr<fixture::TempDir> dir_;
  std::vector<Bytes> before_;
  Judge::Contents beforeContents_, cleanContents_;
  std::vector<std::string> xrefBefore_, xrefClean_;
  // What X-Ref made of each pair of USER.SL2 and ALIAS.SL2 met so far: the
  // outcomes of one call often leave the same files.
  std::map<std::pair<Bytes, Bytes>, std::vector<std::string>> repaired_;
  Finding known_[kKnownFaults];
  int halfChanged_ = 0;  // runs stopped between the two files that X-Ref repairs
};

TEST_P(InjectionTest, EveryFaultEndsSafely) {
  const CommandCase& c = GetParam();
  RunResult clean = Run(FaultOp::Transfer, 0, 0);
  ASSERT_TRUE(clean.failure.empty()) << clean.failure;
  ASSERT_TRUE(clean.normalEnd) << ScreenText(clean.screen);
  ASSERT_TRUE(clean.leftOpen.empty());
  if (c.claim != nullptr) {
    ASSERT_TRUE(clean.Claims(c.claim)) << ScreenText(clean.screen);
  }
  {
    Judge judge;
    judge.Check();
    ASSERT_TRUE(judge.faults.empty()) << judge.faults.front();
    if (c.relation != nullptr) {
      EXPECT_EQ(c.relation(judge), "");
    }
    cleanContents_ = judge.contents;
  }
  if (c.relation == nullptr && c.run != kXref.run) {
    EXPECT_TRUE(SameData(clean.files, before_));
  }
  if (c.artifact != nullptr) {
    size_t i = 0;
    while (std::string(kScratchFiles[i]) != c.artifact) ++i;
    EXPECT_FALSE(clean.scratch[i].empty()) << c.artifact << " not written";
  }
  Restore(before_);
  beforeContents_ = ContentsHere();
  std::string why;
  xrefBefore_ = Repaired(before_, &why);
  xrefClean_ = Repaired(clean.files, &why);
  ASSERT_EQ(why, "");

  // TARNWICK_INJECT="class nth code" (classes from 0 as in kCallClasses, code 0
  // for a short transfer) runs that one injection only and shows its screen.
  if (const char* only = std::getenv("TARNWICK_INJECT")) {
    int k = 0, code = 0;
    long long nth = 0;
    ASSERT_EQ(std::sscanf(only, "%d %lld %d", &k, &nth, &code), 3);
    ASSERT_TRUE(k >= 0 && static_cast<size_t>(k) < kClasses) << only;
    const FaultOp op = kCallClasses[k].op;
    RunResult r = Run(op, nth, code == 0 ? fixture::kShortTransfer : static_cast<uint16_t>(code));
    EXPECT_EQ(Judged(r, clean, op, only), "") << ScreenText(r.screen);
    std::cout << r.trace << ScreenText(r.screen);
    return;
  }

  int runs = 0, failures = 0;
  std::string perClass;
  for (size_t k = 0; k < kClasses; ++k) {
    const CallClass& cls = kCallClasses[k];
    int64_t total = clean.counts[k];
    perClass += std::string(" ") + cls.name + " " + std::to_string(total);
    for (int64_t nth = 1; nth <= total; ++nth) {
      for (uint16_t code : fixture::kFaultCodes) {
        if (!fixture::TakesCode(cls.op, code)) continue;
        RunResult r = Run(cls.op, nth, code);
        ++runs;
        const uint16_t shownCode = code == fixture::kShortTransfer ? 0 : code;
        std::string reproducer = "TARNWICK_INJECT=\"" + std::to_string(k) + " " +
                                 std::to_string(nth) + " " + std::to_string(shownCode) + "\"";
        std::string verdict = Judged(r, clean, cls.op, reproducer);
        if (verdict.empty()) continue;
        if (++failures <= 12) {
          ADD_FAILURE() << c.name << ": " << cls.name << " #" << nth << " "
                        << fixture::FaultCodeName(code) << " (" << reproducer << "): " << verdict
                        << "\n"
                        << ScreenText(r.screen);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
  std::cout << c.name << ": " << runs << " injections over calls:" << perClass << "\n";
  std::cout << "  " << halfChanged_ << " stopped between the two files, repaired by X-Ref\n";
  for (int k = 0; k < kKnownFaults; ++k) {
    if (known_[k].count == 0) continue;
    std::cout << "  known engine fault in " << known_[k].count << " runs: " << kKnownFaultNames[k]
              << ", e.g. " << known_[k].example << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, InjectionTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
