// Tarnwick's unlocked reads beside other nodes' updates, in real processes on one
// BBS: writers add and delete aliases of their own at full speed under the lock
// while others search, walk the alias tree as List does and cross-reference. No
// process may see a healthy file as damaged, a writer's add or delete may never
// be refused for no reason, and every answer must be one some moment of the files
// could give; only a search that another node's update began beside (and ended
// between two of its reads) may miss an alias that is there throughout. Every
// child does a fixed number of operations from a fixed seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"
#include "datafile/walk.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

using bbs::AliasOutcome;
using bbs::RecordNumber;
using platform::Text;
using xreftest::Rec;

constexpr int kStable = 60;  // aliases present throughout, each with its owner
// Writers at full speed: engine insertions and deletions of keys of their own.
constexpr int kWriters = 2;
constexpr int kWriterSteps = 800;
// The alias operations of the program on keys of their own.
constexpr int kAdders = 1;
constexpr int kAdderSteps = 150;
constexpr int kKeysPerWriter = kStable;
constexpr int kSearchers = 2;
constexpr int kSearcherSteps = 4000;
constexpr int kWalks = 100;
constexpr int kXrefRuns = 5;
// The readers' pace, so that their fixed number of operations spreads over the
// writers' run.
constexpr auto kSearchPause = std::chrono::microseconds(150);
constexpr auto kWalkPause = std::chrono::milliseconds(6);
constexpr auto kXrefPause = std::chrono::milliseconds(100);
// Every writer alias belongs to this user. Its status is not 0, so X-Ref keeps
// such aliases whether or not the user holds them, and never adds one back.
const char* const kOwner = "NEUTRAL OWNER";

std::string Numbered(const char* prefix, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%04d", prefix, i);
  return buffer;
}
// The keys of writers (and adders) lie between the stable ones, so their
// deletions rewrite the links on the stable keys' paths.
std::string StableAlias(int k) {
  return Numbered("ALIAS ", 4 * k);
}
std::string StableUser(int k) {
  return Numbered("OWNER ", 4 * k);
}
std::string WriterKey(int w, int k) {
  return Numbered("ALIAS ", 4 * k + 1 + w);
}
constexpr int kKeyOwners = kWriters + kAdders;
static_assert(kKeyOwners <= 3, "three keys fit between two stable ones");

struct Step {
  std::string key;
  bool add;
};

std::vector<Step> StepsOf(int owner) {
  std::mt19937 rng(500 + owner);
  std::vector<Step> steps;
  int count = owner < kWriters ? kWriterSteps : kAdderSteps;
  for (int i = 0; i < count; ++i) {
    steps.push_back({WriterKey(owner, static_cast<int>(rng() % kKeysPerWriter)), rng() % 2 == 0});
  }
  return steps;
}

// Opens the BBS of the current folder in a child, on the fast clock (ticks of
// half a millisecond: a lock is given up only after about 200 ms of contention).
bool OpenInChild(fixture::FastClockEnv& clock) {
  testbbs::SetHost(&clock);
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::ResetExitChain();
  if (testbbs::OpenInstallation() != bbs::OpenResult::Opened) return false;
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  return testbbs::Engine().MultinodeLocking;
}

// Deletes key; a deletion refused for the lock (another writer held it through
// every attempt) is tried again. False: the alias was not there.
bool DeleteKey(const std::string& key) {
  for (;;) {
    const datafile::DeleteResult deleted = bbs::DeleteAlias(testbbs::Installed(), Text(key));
    if (deleted.outcome == datafile::DeleteOutcome::Deleted) return true;
    if (deleted.outcome != datafile::DeleteOutcome::LockRefused) return false;
  }
}

AliasOutcome AddKey(const std::string& key) {
  for (;;) {
    bbs::AliasRecord record;
    record.SetRealName(Text(kOwner));
    record.SetAliasName(Text(key));
    RecordNumber n = 0;
    AliasOutcome outcome = bbs::InsertAlias(testbbs::Installed(), record, n);
    if (outcome != AliasOutcome::LockRefused) return outcome;
  }
}

// An engine writer: insertions, and deletions with the freeing in one bracket,
// each retried while the lock is refused; the answers must follow its model.
// Its writes take a while, as on a slow disk or a file server, so the passing
// states of its updates last long enough for the readers to meet them. Between
// its updates it pauses, as a node does: readers that wait for the lock to be
// free then find it free now and then. Every update it begins adds to updates.
int RunWriter(int writer, std::atomic<uint64_t>& updates, fixture::Pipe& ready, fixture::Pipe& go) {
  fixture::FastClockEnv clock(500);
  clock.writePause = std::chrono::microseconds(50);
  clock.updatesBegun = &updates;
  if (!OpenInChild(clock)) return 10;
  datafile::DataFile& file = testbbs::Installed().Files.AliasFile;
  ready.Send();
  go.Receive();
  std::set<std::string> model;
  for (const Step& step : StepsOf(writer)) {
    const bool present = model.count(step.key) > 0;
    bbs::AliasRecord record;
    record.SetRealName(Text(kOwner));
    record.SetAliasName(Text(step.key));
    if (step.add) {
      RecordNumber n = 0;
      datafile::InsertOutcome outcome = datafile::InsertOutcome::LockRefused;
      while (outcome == datafile::InsertOutcome::LockRefused) {
        bbs::AliasRecord copy = record;
        outcome = datafile::TreeInsert(file, copy.Data(), bbs::CompareAliasNames, 0, n).outcome;
      }
      if ((outcome == datafile::InsertOutcome::Inserted) == present) return 20;
      model.insert(step.key);
    } else {
      while (!datafile::BeginUpdate(file, 0).IsOk()) {
      }
      RecordNumber removed = 0;
      bool deleted = datafile::TreeDelete(file, record.Data(), bbs::CompareAliasNames, &removed) ==
                     datafile::DeleteOutcome::Deleted;
      if (deleted) static_cast<void>(datafile::FreeRecord(file, removed));
      static_cast<void>(datafile::EndUpdate(file));
      if (deleted != present) return 21;
      model.erase(step.key);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return datafile::Failed(testbbs::Engine()) ? 2 : 0;
}

// Whether anything that can hide a record from an unlocked search happened since
// it was made: an update begun (the writers' and adders' clocks count them) or a
// LOCK report (an update outlasted the waits).
class Unmoved {
 public:
  Unmoved(const std::atomic<uint64_t>& updates, const datafile::StreamReporter& reporter)
      : updates_(updates),
        reporter_(reporter),
        begun_(updates.load()),
        reports_(reporter.Reports().size()) {}
  bool Still() const { return updates_.load() == begun_ && reporter_.Reports().size() == reports_; }

 private:
  const std::atomic<uint64_t>& updates_;
  const datafile::StreamReporter& reporter_;
  uint64_t begun_;
  size_t reports_;
};

// The program's own add and delete on keys of its own: never refused but for a
// lock held through every attempt (then tried again), and never wrong but for
// what its unlocked search may miss beside another update (then tried again).
int RunAdder(int owner, std::atomic<uint64_t>& updates, fixture::Pipe& ready, fixture::Pipe& go) {
  fixture::FastClockEnv clock(500);
  clock.updatesBegun = &updates;
  if (!OpenInChild(clock)) return 10;
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  ready.Send();
  go.Receive();
  std::set<std::string> model;
  for (const Step& step : StepsOf(owner)) {
    const bool present = model.count(step.key) > 0;
    if (step.add) {
      AliasOutcome outcome = AddKey(step.key);
      if (outcome != (present ? AliasOutcome::AliasTaken : AliasOutcome::Added)) return 22;
      model.insert(step.key);
    } else {
      // DeleteAlias finds the record unlocked first: beside an update begun
      // meanwhile that may miss the alias, which is then still there to delete.
      bool deleted = false;
      for (;;) {
        Unmoved unmoved(updates, reporter);
        deleted = DeleteKey(step.key);
        if (deleted || !present || unmoved.Still()) break;
      }
      if (deleted != present) return 23;
      model.erase(step.key);
    }
  }
  return datafile::Failed(testbbs::Engine()) ? 2 : 0;
}

// A found record is always the one searched for. An update in progress when a
// search starts or misses is waited out and searched past, so a miss of a stable
// alias is allowed only where another update began during the search, or
// outlasted the waits (the LOCK report tells): one that begins and ends between
// two reads cannot be seen without a lock. Such misses are counted.
int RunSearcher(int searcher, std::atomic<uint64_t>& updates, fixture::Pipe& ready,
                fixture::Pipe& go) {
  fixture::FastClockEnv clock(500);
  if (!OpenInChild(clock)) return 10;
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  ready.Send();
  go.Receive();
  std::mt19937 rng(700 + searcher);
  int held = 0, beside = 0, missed = 0;
  for (int i = 0; i < kSearcherSteps; ++i) {
    std::this_thread::sleep_for(kSearchPause);
    int k = static_cast<int>(rng() % kStable);
    bbs::AliasRecord alias;
    RecordNumber n = 0;
    Unmoved unmoved(updates, reporter);
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), Text(StableAlias(k)), alias, n));
    const bool quiet = unmoved.Still();
    ++(quiet ? held : beside);
    if (n == 0 && quiet) return 34;
    if (n == 0) ++missed;
    if (n != 0 &&
        (alias.AliasName().Str() != StableAlias(k) || alias.RealName().Str() != StableUser(k))) {
      return 30;
    }
    bbs::UserRecord user;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(StableUser(k)), user, n));
    if (n == 0 || user.AliasName().Str() != StableAlias(k)) return 31;
    // Names no record has ever held (a miss waits out any update in progress).
    if (i % 50 == 0) {
      static_cast<void>(
          bbs::FindAlias(testbbs::Installed(), Text(Numbered("NEVER ", k)), alias, n));
      if (n != 0) return 32;
      static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(StableAlias(k)), user, n));
      if (n != 0) return 33;
    }
  }
  std::fprintf(stderr,
               "searcher %d: %d searches held to the files, %d beside an update (%d missed)\n",
               searcher, held, beside, missed);
  return datafile::Failed(testbbs::Engine()) ? 2 : 0;
}

// List's walk: the aliases in strictly ascending order, each one that exists at
// some moment, the walk never stopped by a fault.
int RunLister(fixture::Pipe& ready, fixture::Pipe& go) {
  fixture::FastClockEnv clock(500);
  if (!OpenInChild(clock)) return 10;
  std::set<std::string> known;
  for (int k = 0; k < kStable; ++k) known.insert(StableAlias(k));
  for (int w = 0; w < kKeyOwners; ++w) {
    for (int k = 0; k < kKeysPerWriter; ++k) known.insert(WriterKey(w, k));
  }
  ready.Send();
  go.Receive();
  for (int i = 0; i < kWalks; ++i) {
    std::this_thread::sleep_for(kWalkPause);
    std::string previous;
    bool ordered = true;
    bool namesKnown = true;
    datafile::WalkResult walked = datafile::WalkInOrder(
        testbbs::Installed().Files.AliasFile, fixture::RootOf(testbbs::Installed().Files.AliasFile),
        [&](RecordNumber, const uint8_t* bytes) {
          bbs::AliasRecord record;
          std::copy(bytes, bytes + testbbs::Installed().Files.AliasFile.recordSize,
                    record.bytes.begin());
          std::string name = record.AliasName().Str();
          ordered = ordered && (previous.empty() || previous < name);
          namesKnown = namesKnown && known.count(name) > 0;
          previous = name;
          return true;
        },
        bbs::CompareAliasNames);
    if (walked.stop != datafile::WalkStop::Done) return 40;
    if (!ordered) return 41;
    if (!namesKnown) return 42;
  }
  return datafile::Failed(testbbs::Engine()) ? 2 : 0;
}

// X-Ref on files whose only changes are the writers' aliases, which it must
// leave alone: a run that finds any problem was shown a state no moment had.
int RunXref(fixture::Pipe& ready, fixture::Pipe& go) {
  fixture::FastClockEnv clock(500);
  if (!OpenInChild(clock)) return 10;
  ready.Send();
  go.Receive();
  xref::XrefObserver quiet;  // no panel
  for (int run = 0; run < kXrefRuns; ++run) {
    std::this_thread::sleep_for(kXrefPause);
    xref::BeginRun(testbbs::Run());
    datafile::Status passed;
    for (int pass = 1; pass <= 4; ++pass) {
      datafile::Status status = xref::RunPass(testbbs::Run(), pass, quiet);
      if (passed.IsOk()) passed = status;
    }
    if (testbbs::Run().State.ProblemsFound != 0) return 50;
    if (!passed.IsOk()) return 2;
  }
  return 0;
}

TEST(LiveUpdate, UnlockedReadsBesideOtherNodesUpdatesGiveTrueAnswers) {
  fixture::TempDir dir(true);
  // The owner of the writers' aliases first; the stable users and aliases in a
  // shuffled order, so the trees have some depth and two-child deletions occur.
  std::vector<Rec> users{{1, true, kOwner, ""}}, aliases;
  std::vector<int> order(kStable);
  for (int k = 0; k < kStable; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  for (int k : order) {
    users.push_back({0, true, StableUser(k), StableAlias(k)});
    aliases.push_back({0, true, StableUser(k), StableAlias(k)});
  }
  fixture::ConfigSpec config;
  config.nodeCount = 2;  // a multi-node BBS: updates take the header lock
  xreftest::WriteBbs(dir.Path(), users, aliases, config);
  // Every record the writers will use once held one of their aliases: a record
  // read while it is being rewritten still names the same owner.
  {
    fixture::FastClockEnv clock(500);
    ASSERT_TRUE(OpenInChild(clock));
    for (int w = 0; w < kWriters; ++w) {
      for (int k = 0; k < kKeysPerWriter; ++k)
        ASSERT_EQ(AddKey(WriterKey(w, k)), AliasOutcome::Added);
    }
    for (int w = 0; w < kWriters; ++w) {
      for (int k = 0; k < kKeysPerWriter; ++k) ASSERT_TRUE(DeleteKey(WriterKey(w, k)));
    }
    xreftest::CloseBbs();
    testbbs::SetHost(nullptr);
  }

  fixture::SharedCounters updates(1);
  fixture::Pipe ready, go;
  std::vector<pid_t> children;
  std::vector<std::string> roles;
  auto start = [&](const std::string& role, const std::function<int()>& body) {
    children.push_back(fixture::Spawn(body));
    roles.push_back(role);
  };
  for (int w = 0; w < kWriters; ++w) {
    start("writer " + std::to_string(w), [&, w] { return RunWriter(w, updates[0], ready, go); });
  }
  for (int a = kWriters; a < kKeyOwners; ++a) {
    start("adder " + std::to_string(a), [&, a] { return RunAdder(a, updates[0], ready, go); });
  }
  for (int s = 0; s < kSearchers; ++s) {
    start("searcher " + std::to_string(s),
          [&, s] { return RunSearcher(s, updates[0], ready, go); });
  }
  start("lister", [&] { return RunLister(ready, go); });
  start("x-ref", [&] { return RunXref(ready, go); });
  for (size_t i = 0; i < children.size(); ++i) ASSERT_TRUE(ready.Receive());
  for (size_t i = 0; i < children.size(); ++i) go.Send();
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(fixture::WaitFor(children[i]), 0) << roles[i];
  }

  std::set<std::string> expected;
  for (int k = 0; k < kStable; ++k) expected.insert(StableAlias(k) + ">" + StableUser(k));
  for (int w = 0; w < kKeyOwners; ++w) {
    std::set<std::string> model;
    for (const Step& step : StepsOf(w)) {
      if (step.add) {
        model.insert(step.key);
      } else {
        model.erase(step.key);
      }
    }
    for (const std::string& key : model) expected.insert(key + ">" + kOwner);
  }
  xreftest::OpenBbs();
  std::vector<std::string> contents = xreftest::AliasTreeContents();
  EXPECT_EQ(std::set<std::string>(contents.begin(), contents.end()), expected);
  EXPECT_EQ(contents.size(), expected.size());
  xreftest::CloseBbs();
}

}  // namespace
