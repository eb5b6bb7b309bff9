// The two looks of check and repair beside live nodes. The first look is the
// ordinary check of both files (read under both header locks) and the dry run of
// the relations; only when it finds something an update in flight can explain is
// the second one taken, after the settling time, so a healthy BBS costs nothing.
#include "ctl/settle.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "bbs/installation.h"
#include "platform/env.h"

namespace ctl {

namespace {

// Findings as SameFindings tells them apart (kind, records and text), for a
// lookup in constant time whatever their number.
class FindingSet {
 public:
  explicit FindingSet(const std::vector<datafile::Finding>& findings) {
    keys_.reserve(findings.size());
    for (const datafile::Finding& f : findings) keys_.insert(Key(f));
  }
  bool Contains(const datafile::Finding& f) const { return keys_.count(Key(f)) != 0; }

 private:
  // The kind, the count of records and each record's four bytes, then the
  // text: no two different findings share one.
  static std::string Key(const datafile::Finding& f) {
    std::string key(1, static_cast<char>(f.kind));
    auto put = [&](uint32_t v) {
      for (int b = 0; b < 4; ++b) key += static_cast<char>((v >> (8 * b)) & 0xFF);
    };
    put(static_cast<uint32_t>(f.records.size()));
    for (datafile::RecordNumber n : f.records) put(static_cast<uint32_t>(n));
    return key + f.text;
  }
  std::unordered_set<std::string> keys_;
};

struct Look {
  std::vector<datafile::FileCheck> checks;
  RelationsRun relations;
};

// The images go over to the dry run, so each look holds the files once.
Look TakeLook(const BbsPaths& paths, xref::XrefObserver* progress = nullptr) {
  Look look;
  std::vector<platform::ByteImage> images;
  look.checks = CheckBbsFiles(paths, &images);
  look.relations = DryRunRelations(paths, look.checks, std::move(images), progress);
  return look;
}

// Something the second look must confirm: an in-flight kind of finding, or a
// relation problem.
bool NeedsSecondLook(const Look& look) {
  for (const datafile::FileCheck& c : look.checks) {
    for (const datafile::Finding& f : c.findings) {
      if (InFlightKind(f.kind)) return true;
    }
  }
  return !look.relations.problems.empty();
}

// On a BBS of one node nothing else changes the files: nothing is in flight.
void Settle(const BbsPaths& paths, double seconds) {
  if (seconds <= 0 || !OtherNodesRun(paths)) return;
  paths.installation->Host().SleepMilliseconds(static_cast<uint32_t>(seconds * 1000));
}

}  // namespace

bool InFlightKind(datafile::FindingKind kind) {
  return kind == datafile::FindingKind::Orphan || kind == datafile::FindingKind::NodeCount;
}

SettledLook LookSettled(const BbsPaths& paths, double seconds, xref::XrefObserver* progress) {
  Look first = TakeLook(paths, progress);
  SettledLook settled;
  settled.inFlight.resize(first.checks.size());
  // On a BBS of one node nothing else changes the files: one look is the truth.
  if (!NeedsSecondLook(first) || !OtherNodesRun(paths)) {
    settled.checks = std::move(first.checks);
    settled.relations = std::move(first.relations);
    return settled;
  }
  Settle(paths, seconds);
  const ProblemSet foundFirst(first.relations.problems);
  Look second = TakeLook(paths, progress);
  settled.looked = true;
  settled.inFlight.resize(second.checks.size());
  for (size_t i = 0; i < second.checks.size(); ++i) {
    datafile::FileCheck& now = second.checks[i];
    const std::vector<datafile::Finding> before =
        i < first.checks.size() ? first.checks[i].findings : std::vector<datafile::Finding>{};
    const FindingSet seenBefore(before), seenNow(now.findings);
    std::vector<datafile::Finding> kept;
    for (const datafile::Finding& f : now.findings) {
      if (!InFlightKind(f.kind) || seenBefore.Contains(f)) {
        kept.push_back(f);
      } else {
        settled.inFlight[i].push_back(f);
      }
    }
    // Seen first and gone now: also an update that was in flight.
    for (const datafile::Finding& f : before) {
      if (InFlightKind(f.kind) && !seenNow.Contains(f)) settled.inFlight[i].push_back(f);
    }
    now.findings = std::move(kept);
  }
  const ProblemSet foundSecond(second.relations.problems);
  std::vector<xref::Problem> kept;
  for (const xref::Problem& p : second.relations.problems) {
    if (foundFirst.Contains(p)) {
      kept.push_back(p);
    } else {
      settled.relationsInFlight.push_back(p);
    }
  }
  for (xref::Problem& p : first.relations.problems) {
    if (!foundSecond.Contains(p)) settled.relationsInFlight.push_back(std::move(p));
  }
  second.relations.problems = std::move(kept);
  settled.checks = std::move(second.checks);
  settled.relations = std::move(second.relations);
  return settled;
}

RelationsRun RepairSettled(const BbsPaths& paths, double seconds, xref::XrefObserver& live) {
  // On a BBS of one node nothing is in flight: the repair, which judges both
  // files under its locks before it mends, is the only look needed.
  if (!OtherNodesRun(paths)) return RepairBbs(paths, live, nullptr);
  Look first = TakeLook(paths);
  if (!NeedsSecondLook(first)) {
    // Nothing to mend as of the first look: whatever the passes meet now has
    // appeared since, so none of it is acted on.
    EarlierLook nothing{first.checks, {}};
    nothing.clean = first.relations.ran && first.relations.refusal.empty() &&
                    std::all_of(first.checks.begin(), first.checks.end(),
                                [](const datafile::FileCheck& c) { return c.Clean(); });
    return RepairBbs(paths, live, &nothing);
  }
  Settle(paths, seconds);
  // Only which problems the first look found is kept, not all they say.
  EarlierLook earlier{std::move(first.checks), ProblemSet(first.relations.problems)};
  first.relations = {};
  return RepairBbs(paths, live, &earlier);
}

}  // namespace ctl
