// The X-Ref engine: the check of both files before a run and the four passes that
// find and repair what breaks the relations between USER.SL2 and ALIAS.SL2, each
// problem reported with the repair made or why it was refused. No screen here: the
// panel, XREF.LOG and tarnwickctl are observers of the same decisions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bbs/installation.h"
#include "bbs/records.h"
#include "datafile/check.h"
#include "platform/text.h"

namespace xref {

struct Gauge {
  int32_t position = 0;
  double percentage = 0;
  int16_t cell = 0;
};

struct XrefState {
  int32_t ProblemsFound = 0;
  int32_t ProblemsFixed = 0;
  Gauge CurrentGauge;
  Gauge OverallGauge;
  // Record counts taken once before the first pass; records appended later are
  // not visited. overallTotal = 2 x userCount + 2 x aliasCount.
  int32_t userCount = 0;
  int32_t aliasCount = 0;
  int32_t overallTotal = 0;
  // Record reads of pass 3 (its gathering read and the re-reads of candidates),
  // for tests and the benchmark.
  int64_t pass3Reads = 0;
};
// The trees of both files as a check the run passed found them, under both
// header locks: the records each tree held and the node count its header gave.
// The passes build their name tables from one front-to-back read of those
// records instead of a walk of each tree in key order, as long as the tree
// shows no sign of a change since (another node count, a record marked free).
struct CheckedTree {
  bool known = false;
  int32_t nodeCount = 0;
  std::vector<bool> inTree;  // by record number; records beyond it are not
  size_t records = 0;        // how many it held
};
struct CheckedTrees {
  CheckedTree users, aliases;
};

// One X-Ref run on an installation: its counters and gauges, and the engine's
// own record buffers (the alias commands' shared ones stay as they are).
struct XrefRun {
  explicit XrefRun(bbs::Installation& installation) : Bbs(installation) {}
  bbs::Installation& Bbs;
  XrefState State;
  bbs::UserRecord U;
  bbs::AliasRecord A;
  // Each record judged by tree searches alone, with a lock check per record
  // step: the first way the passes worked, kept as the reference that tests
  // compare the name tables' decisions with. Not for use outside tests.
  bool searchEveryRecord = false;
  // Set where nothing but this run can change the files (a dry run's copy in
  // memory): each pass then first tells apart, on several threads, the steps
  // that would search nothing and find nothing, and does not take them.
  bool stillFiles = false;
  // Set by CheckFilesForRun(run) when both files passed.
  CheckedTrees checked;
};

// One problem a pass found: the user and alias concerned (record 0 when there is
// none), and the repair made, or the repair tried and why it was refused.
// The names are kept as their bytes (code page 437), not as whole Texts: a
// run at a million users may hold tens of thousands of problems.
struct Problem {
  int pass = 0;
  std::string userName;
  bbs::RecordNumber userRecord = 0;
  std::string aliasName;
  bbs::RecordNumber aliasRecord = 0;
  bool repaired = false;
  std::string repair;  // the repair, said as an order ("add the missing alias record")
  std::string reason;  // why it was refused; empty when repaired
};

// What the passes report while they run. Every call has an empty default, so an
// observer takes only what it shows.
struct XrefObserver {
  virtual ~XrefObserver() = default;
  // Pass 1 to 4 starts over count records of its file.
  virtual void PassBegins(int /*pass*/, int32_t /*count*/) {}
  // Record i of count has been read (into the checks' own buffer) and is about
  // to be checked; ProblemsFound and ProblemsFixed count what came before it.
  virtual void Progress(int /*pass*/, int32_t /*i*/, int32_t /*count*/) {}
  // A problem of record i, after its repair was made or refused.
  virtual void Found(const Problem& /*problem*/) {}
  // Asked just before a repair of problem (pass, names and the record judged set)
  // is made: false leaves it unmade, reported with reason. The screen's X-Ref
  // repairs everything it finds; tarnwickctl repair only what it found before
  // too, so a problem another node's update in flight shows is left alone.
  virtual bool MayRepair(const Problem& /*problem*/, std::string& /*reason*/) { return true; }
  // Every record of the pass has been checked.
  virtual void PassEnds(int /*pass*/) {}
};

// Takes the record counts of the open files and resets the counters and gauges.
// A failed size query is the result (its count 0).
[[nodiscard]] datafile::Status BeginCounts(XrefRun& run);
// Runs pass 1 to 4 over the counts BeginCounts took: record steps, checks and
// repairs, reported to observer. Stops early once a fatal condition is pending,
// which is then the result.
[[nodiscard]] datafile::Status RunPass(XrefRun& run, int pass, XrefObserver& observer);
// The three-line form of a whole run: BeginCounts and the four passes; the first
// fatal condition is the result.
[[nodiscard]] datafile::Status RunPasses(XrefRun& run, XrefObserver& observer);

// Both files checked as of one moment before a run.
struct RunCheck {
  // The header locks could not be taken: nothing was read (the engine has shown
  // its LOCK report).
  bool lockRefused = false;
  // One line per damaged or unreadable file ("ALIAS.SL2: record 3 ..."); a file
  // whose only faults are lost records or a wrong node count is not damaged.
  std::vector<std::string> damage;
  datafile::FileCheck users, aliases;
  bool Passed() const { return !lockRefused && damage.empty(); }
};
// Checks the open USER.SL2 and ALIAS.SL2 of run.Bbs while holding both header
// locks, for the run about to begin: when both files pass, what the check found
// of their trees is kept in run.checked for the passes.
[[nodiscard]] RunCheck CheckFilesForRun(XrefRun& run);
// The same from checks of both files already made under both header locks, for
// the run about to begin: when both pass, what they found of the trees is kept
// in run.checked for the passes, and their in-order lists are let go.
[[nodiscard]] RunCheck RunCheckFor(XrefRun& run, datafile::FileCheck users,
                                   datafile::FileCheck aliases);

// The file check of both files by path, as of one moment (the header geometry
// looked at before the engine opens them): USER.SL2 then ALIAS.SL2, opened
// through engine.
std::vector<datafile::FileCheck> CheckFilesAt(datafile::EngineState& engine,
                                              const platform::Text& users,
                                              const platform::Text& aliases,
                                              std::vector<platform::ByteImage>* images = nullptr);
// True when a file's tree cannot be walked safely: unreadable, or any fault
// besides lost records and a wrong node count.
bool Damaged(const datafile::FileCheck& check);
// "NAME: first finding" (and how many more), for a damaged file.
std::string DamageLine(const char* name, const datafile::FileCheck& check);

}  // namespace xref
