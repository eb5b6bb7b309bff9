// Add, Change and Delete as whole commands on a sample BBS of 10,000 aliases (two
// nodes, so the header lock is in use), in the first round after opening and
// again after 1,000 more aliases were added in the same session, each command
// framed by a marker look-up of a file named MARK-<what> that the counting
// script (scripts/bench) finds in the kernel's trace of the run and counts the
// system calls between. Run alone it just does the work; the counting is done
// from outside, by the kernel's trace, so nothing inside the process can hide a call.
#include <cstdio>
#include <string>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "common/bench_bbs.h"
#include "platform/console.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"

namespace {

constexpr int kAliases = 10000;
constexpr int kRounds = 1000;

// A look-up the trace shows by name, between the commands.
void Mark(const std::string& what) {
  int32_t size = 0;
  (void)platform::PosixEnv()->FindFirst("MARK-" + what, &size);
}

bool Found(const std::string& alias) {
  bbs::AliasRecord record;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(alias), record, n));
  return n != 0;
}

// The keys an operator types for each command, then the command.
void AddAlias(const std::string& user, const std::string& alias) {
  platform::HeadlessPushKeys(user + "\r" + alias + "\r ");
  commands::AddAliasCommand(testbbs::Installed());
}
void ChangeAlias(const std::string& user, const std::string& alias) {
  platform::HeadlessPushKeys(user + "\r" + std::string(26, '\b') + alias + "\r ");
  commands::ChangeAliasCommand(testbbs::Installed());
}
void DeleteAlias(const std::string& alias) {
  platform::HeadlessPushKeys(alias + "\ry ");
  commands::DeleteAliasCommand(testbbs::Installed());
}

// One measured round: Add to a user without alias, Change a holder's alias,
// Delete another holder's alias. False when a command did not do its work.
bool Round(const std::string& label, const std::string& newcomer,
           const std::pair<std::string, std::string>& changed,
           const std::pair<std::string, std::string>& deleted) {
  Mark("begin-Add-" + label);
  AddAlias(newcomer, "BENCH ADDED " + label);
  Mark("end-Add-" + label);
  Mark("begin-Change-" + label);
  ChangeAlias(changed.first, "BENCH CHANGED " + label);
  Mark("end-Change-" + label);
  Mark("begin-Delete-" + label);
  static_cast<void>(DeleteAlias(deleted.second));
  Mark("end-Delete-" + label);
  bool ok = Found("BENCH ADDED " + label) && Found("BENCH CHANGED " + label) &&
            !Found(changed.second) && !Found(deleted.second);
  if (!ok) {
    std::printf("round %s: added %d changed %d old gone %d deleted gone %d\n", label.c_str(),
                Found("BENCH ADDED " + label), Found("BENCH CHANGED " + label),
                !Found(changed.second), !Found(deleted.second));
  }
  return ok;
}

}  // namespace

int main() {
  benchbbs::Installation bbs(kAliases + kRounds + 100, kAliases, false);
  std::vector<std::string> newcomers = bbs.UsersWithoutAlias();
  std::vector<std::pair<std::string, std::string>> holders = bbs.UsersWithAlias();
  benchbbs::Restore(bbs);
  benchbbs::Open();
  bool ok = Round("FIRST", newcomers[0], holders[0], holders[1]);
  // 1,000 more aliases in the same session: the files grow under the open handles.
  for (int i = 1; i <= kRounds; ++i) AddAlias(newcomers[i], "BENCH GROWN " + std::to_string(i));
  ok = Found("BENCH GROWN " + std::to_string(kRounds)) && ok;
  ok = Round("AFTER1000", newcomers[kRounds + 1], holders[2], holders[3]) && ok;
  benchbbs::Close();
  std::printf("commands did their work: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
