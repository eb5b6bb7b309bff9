// The passes as they judge today (a name table from one walk of each tree, or
// from one read of the records the check before the run found in it; a tree
// search only to confirm a problem) against the reference that searches
// the trees for every record: on random sample BBSes with planted problems, and
// with the trees bent behind the files' back (a record lost from its tree, a
// record marked free inside the tree, two keys out of order), every way leaves
// byte-identical files and reports the same problems, counters and steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/user_files.h"
#include "datafile/check.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "xref/engine.h"
#include "xref/log.h"
#include "xref_bbs.h"

namespace {

namespace fs = std::filesystem;

// Everything a run tells its observer, as text.
class Transcript : public xref::XrefObserver {
 public:
  void PassBegins(int pass, int32_t count) override {
    lines.push_back("pass " + std::to_string(pass) + " of " + std::to_string(count));
  }
  void Progress(int pass, int32_t i, int32_t) override {
    steps += pass * 1000003 + i;  // a digest: every step, in any order, once
  }
  void Found(const xref::Problem& problem) override { lines.push_back(xref::ProblemLine(problem)); }
  // Every third repair is held back, as a caller that lets through only what an
  // earlier look found would: the refusal must reach the passes either way.
  bool MayRepair(const xref::Problem&, std::string& reason) override {
    if (++asked % 3 != 0) return true;
    reason = "held back by the caller";
    return false;
  }
  int asked = 0;
  void PassEnds(int pass) override { lines.push_back("end " + std::to_string(pass)); }
  std::vector<std::string> lines;
  int64_t steps = 0;
};

// The tree file's geometry and links, read and changed in place.
struct RawTree {
  fixture::Bytes bytes;
  uint16_t size() const { return fixture::GetU16(bytes, 2); }
  size_t At(int32_t n) const { return fixture::GetU32(bytes, 4) + size_t(n - 1) * size(); }
  int32_t Count() const { return int32_t((bytes.size() - fixture::GetU32(bytes, 4)) / size()); }
  int32_t Link(int32_t n, int side) const {
    return int32_t(fixture::GetU32(bytes, At(n) + 1 + 4 * side));
  }
  int32_t Root() const { return int32_t(fixture::GetU32(bytes, 12)); }
  // Records reached from the root, parents beside them (bounded: a sample tree
  // has no circles).
  std::vector<std::pair<int32_t, int32_t>> Reached() const {
    std::vector<std::pair<int32_t, int32_t>> out, stack{{Root(), 0}};
    while (!stack.empty() && out.size() <= size_t(Count())) {
      auto [n, parent] = stack.back();
      stack.pop_back();
      if (n < 1 || n > Count()) continue;
      out.push_back({n, parent});
      stack.push_back({Link(n, 0), n});
      stack.push_back({Link(n, 1), n});
    }
    return out;
  }
};

enum class Bend { None, LoseLeaf, FreeInTree, SwapKeys };

// Bends one tree of the folder the way bend says, at a place chosen by rng.
void BendTree(const std::string& path, Bend bend, int nameOffset, std::mt19937& rng) {
  RawTree tree{fixture::ReadFileBytes(path)};
  std::vector<std::pair<int32_t, int32_t>> reached = tree.Reached();
  if (bend == Bend::None || reached.size() < 3) return;
  auto [n, parent] = reached[rng() % reached.size()];
  switch (bend) {
    case Bend::LoseLeaf:
      // The deepest record below n on its left side, cut from its parent: still
      // in use, no longer in the tree (a lost record, which the check allows).
      while (tree.Link(n, 0) != 0 || tree.Link(n, 1) != 0) {
        parent = n;
        n = tree.Link(n, 0) != 0 ? tree.Link(n, 0) : tree.Link(n, 1);
      }
      if (parent == 0) return;
      fixture::PutU32(tree.bytes, tree.At(parent) + (tree.Link(parent, 0) == n ? 1 : 5), 0);
      break;
    case Bend::FreeInTree:
      tree.bytes[tree.At(n)] = 255;
      break;
    default: {
      // Two reached records trade names: keys out of order in the tree.
      int32_t other = reached[rng() % reached.size()].first;
      for (int k = 0; k <= bbs::NameLength; ++k) {
        std::swap(tree.bytes[tree.At(n) + nameOffset + k],
                  tree.bytes[tree.At(other) + nameOffset + k]);
      }
      break;
    }
  }
  fixture::WriteFileBytes(path, tree.bytes);
}

struct RunResult {
  std::vector<std::string> lines;
  int64_t steps = 0;
  int32_t found = 0, fixed = 0;
  int64_t pass3Reads = 0;
  bool ok = false;  // the passes ended without a failure
  fixture::Bytes users, aliases;
};

// How a run learns the trees: the reference searches for every record; the
// others build name tables, from a walk of each tree or from what the check of
// both files before the run found (where it passed; otherwise by walking).
// Ahead is Checked where nothing else changes the files during the passes
// (as in a dry run): the steps that need no search are taken ahead, on
// several threads, and skipped.
enum class Way { Reference, Walked, Checked, Ahead };

// Another node's update made after the check and before the passes (the
// reference meets it before its run): the alias of user 1 deleted, and with
// insert an alias added. The tables must not take the check's trees for the
// trees of now.
void UpdateBetween(uint32_t seed, bool insert) {
  bbs::UserRecord user;
  ASSERT_TRUE(bbs::ReadUser(testbbs::Installed(), 1, user).IsOk());
  if (!user.AliasName().Empty()) {
    static_cast<void>(bbs::DeleteAlias(testbbs::Installed(), user.AliasName()));
  }
  if (!insert) return;
  bbs::AliasRecord fresh;
  fresh.SetRealName(platform::Text("NOBODY " + std::to_string(seed)));
  fresh.SetAliasName(platform::Text("LATE ALIAS " + std::to_string(seed)));
  bbs::RecordNumber added = 0;
  ASSERT_EQ(bbs::InsertAlias(testbbs::Installed(), fresh, added), bbs::AliasOutcome::Added);
}

RunResult RunIn(const std::string& dir, Way way, uint32_t updateSeed = 0) {
  RunResult result;
  fs::path before = fs::current_path();
  fs::current_path(dir);
  xreftest::OpenBbs();
  {
    xref::XrefRun run(testbbs::Installed());
    run.searchEveryRecord = way == Way::Reference;
    run.stillFiles = way == Way::Ahead;
    if (way == Way::Checked || way == Way::Ahead) static_cast<void>(xref::CheckFilesForRun(run));
    if (updateSeed != 0) UpdateBetween(updateSeed, updateSeed % 2 == 0);
    Transcript transcript;
    result.ok = xref::RunPasses(run, transcript).IsOk();
    result.lines = transcript.lines;
    result.steps = transcript.steps;
    result.found = run.State.ProblemsFound;
    result.fixed = run.State.ProblemsFixed;
    result.pass3Reads = run.State.pass3Reads;
  }
  xreftest::CloseBbs();
  fs::current_path(before);
  result.users = fixture::ReadFileBytes(dir + "/USER.SL2");
  result.aliases = fixture::ReadFileBytes(dir + "/ALIAS.SL2");
  return result;
}

TEST(SearchTableParityTest, TablesDecideAsTreeSearchesOnEveryRecord) {
  fixture::TempDir root;
  int problems = 0, heldBack = 0;
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int users = 6 + int(rng() % 40);
    std::string reference = root.File("reference" + std::to_string(seed));
    std::string tables = root.File("tables" + std::to_string(seed));
    std::string checked = root.File("checked" + std::to_string(seed));
    std::string ahead = root.File("ahead" + std::to_string(seed));
    fs::create_directory(reference);
    ASSERT_TRUE(sample::WriteSampleBbs(reference, users, int(rng() % (users + 1)), seed, true));
    // Most folders keep their trees; the rest have one tree bent.
    Bend bend = static_cast<Bend>(rng() % 2 == 0 ? 0 : 1 + rng() % 3);
    bool aliasTree = rng() % 2 == 0;
    BendTree(reference + (aliasTree ? "/ALIAS.SL2" : "/USER.SL2"), bend,
             aliasTree ? bbs::AliasNameOffset : bbs::RealNameOffset, rng);
    fs::copy(reference, tables);
    fs::copy(reference, checked);
    fs::copy(reference, ahead);

    // Every third folder meets an update between the check and the passes.
    const uint32_t late = seed % 3 == 0 ? seed : 0;
    RunResult expected = RunIn(reference, Way::Reference, late);
    int64_t checkedReads = -1;
    for (Way way : {Way::Walked, Way::Checked, Way::Ahead}) {
      SCOPED_TRACE(way == Way::Walked    ? "tables from walks"
                   : way == Way::Checked ? "tables from the check"
                                         : "steps taken ahead");
      RunResult got = RunIn(way == Way::Walked    ? tables
                            : way == Way::Checked ? checked
                                                  : ahead,
                            way, late);
      // The steps taken ahead count the pass 3 records they looked at.
      if (way == Way::Checked) checkedReads = got.pass3Reads;
      if (way == Way::Ahead) {
        EXPECT_EQ(got.pass3Reads, checkedReads);
      }
      EXPECT_EQ(got.lines, expected.lines);
      EXPECT_EQ(got.steps, expected.steps);
      EXPECT_EQ(got.ok, expected.ok);
      EXPECT_EQ(got.found, expected.found);
      EXPECT_EQ(got.fixed, expected.fixed);
      EXPECT_TRUE(got.users == expected.users) << "USER.SL2 differs";
      EXPECT_TRUE(got.aliases == expected.aliases) << "ALIAS.SL2 differs";
    }
    problems += expected.found;
    for (const std::string& line : expected.lines) {
      heldBack += line.find("held back by the caller") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GT(problems, 100) << "the sample BBSes should carry problems to judge";
  EXPECT_GT(heldBack, 30) << "the caller's refusals should reach the passes";
}

}  // namespace
