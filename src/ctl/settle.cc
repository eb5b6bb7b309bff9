// The two looks of check and repair beside live nodes. The first look is the
// ordinary check of both files (read under both header locks) and the dry run of
// the relations; only when it finds something an update in flight can explain is
// the second one taken, after the settling time, so a healthy BBS costs nothing.
#include "ctl/settle.h"

#include <algorithm>
#include <cstdint>

#include "bbs/installation.h"
#include "platform/env.h"

namespace ctl {

namespace {

bool Contains(const std::vector<datafile::Finding>& findings, const datafile::Finding& f) {
  return std::any_of(findings.begin(), findings.end(), [&](const datafile::Finding& g) {
    return g.kind == f.kind && g.records == f.records && g.text == f.text;
  });
}

bool Contains(const std::vector<xref::Problem>& problems, const xref::Problem& p) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const xref::Problem& q) { return SameProblem(p, q); });
}

struct Look {
  std::vector<datafile::FileCheck> checks;
  RelationsRun relations;
};

// The images go over to the dry run, so each look holds the files once.
Look TakeLook(const BbsPaths& paths, xref::XrefObserver* progress = nullptr) {
  Look look;
  std::vector<std::vector<uint8_t>> images;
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

bool SameProblem(const xref::Problem& a, const xref::Problem& b) {
  return a.pass == b.pass && a.userName == b.userName && a.aliasName == b.aliasName;
}

SettledLook LookSettled(const BbsPaths& paths, double seconds, xref::XrefObserver* progress) {
  Look first = TakeLook(paths, progress);
  SettledLook settled;
  settled.inFlight.resize(first.checks.size());
  if (!NeedsSecondLook(first)) {
    settled.checks = std::move(first.checks);
    settled.relations = std::move(first.relations);
    return settled;
  }
  Settle(paths, seconds);
  Look second = TakeLook(paths, progress);
  settled.looked = true;
  settled.inFlight.resize(second.checks.size());
  for (size_t i = 0; i < second.checks.size(); ++i) {
    datafile::FileCheck& now = second.checks[i];
    const std::vector<datafile::Finding> before =
        i < first.checks.size() ? first.checks[i].findings : std::vector<datafile::Finding>{};
    std::vector<datafile::Finding> kept;
    for (const datafile::Finding& f : now.findings) {
      if (!InFlightKind(f.kind) || Contains(before, f)) {
        kept.push_back(f);
      } else {
        settled.inFlight[i].push_back(f);
      }
    }
    // Seen first and gone now: also an update that was in flight.
    for (const datafile::Finding& f : before) {
      if (InFlightKind(f.kind) && !Contains(now.findings, f)) settled.inFlight[i].push_back(f);
    }
    now.findings = std::move(kept);
  }
  std::vector<xref::Problem> kept;
  for (const xref::Problem& p : second.relations.problems) {
    if (Contains(first.relations.problems, p)) {
      kept.push_back(p);
    } else {
      settled.relationsInFlight.push_back(p);
    }
  }
  for (const xref::Problem& p : first.relations.problems) {
    if (!Contains(second.relations.problems, p)) settled.relationsInFlight.push_back(p);
  }
  second.relations.problems = std::move(kept);
  settled.checks = std::move(second.checks);
  settled.relations = std::move(second.relations);
  return settled;
}

RelationsRun RepairSettled(const BbsPaths& paths, double seconds, xref::XrefObserver& live) {
  Look first = TakeLook(paths);
  if (!NeedsSecondLook(first)) {
    // Nothing to mend as of the first look: whatever the passes meet now has
    // appeared since, so none of it is acted on.
    EarlierLook nothing{first.checks, {}};
    return RepairBbs(paths, live, &nothing);
  }
  Settle(paths, seconds);
  EarlierLook earlier{std::move(first.checks), std::move(first.relations.problems)};
  return RepairBbs(paths, live, &earlier);
}

}  // namespace ctl
