// Judging the BBS's files beside live nodes: a finding that a node's update in
// flight can explain (records on neither list, a node count that is off, a
// relation problem such as a user naming an alias not yet added) counts only
// when a second look after a settling time finds it unchanged. check names a
// finding seen once as in flight; repair acts only on what both looks found,
// each mend checked again under its locks just before it writes.
#pragma once

#include <iosfwd>
#include <vector>

#include "ctl/access.h"
#include "datafile/check.h"
#include "xref/engine.h"

namespace ctl {

// A node's deletion is two locked steps; the second may wait out another
// update's lock for its 46 attempts (about 23 seconds). The default settling
// time outlasts that.
inline constexpr double kDefaultSettleSeconds = 30;

// What two looks found.
struct SettledLook {
  // The files and relations as the last look found them, keeping only what the
  // first look found too (all of it when one look sufficed).
  std::vector<datafile::FileCheck> checks;
  RelationsRun relations;
  // Per file, and for the relations: seen in one look only.
  std::vector<std::vector<datafile::Finding>> inFlight;
  std::vector<xref::Problem> relationsInFlight;
  bool looked = false;  // a second look was taken
};

// True when another node's update in flight can explain the finding.
bool InFlightKind(datafile::FindingKind kind);

// Checks both files and judges the relations; when anything an update in flight
// can explain shows, waits seconds and looks again (on a BBS of one node, where
// nothing is ever in flight, the first look stands).
// progress, when given, hears the passes of each look.
SettledLook LookSettled(const BbsPaths& paths, double seconds,
                        xref::XrefObserver* progress = nullptr);

// repair beside live nodes: the first look; when it finds anything, the settling
// time, then the repair, which mends lost records and node counts only where the
// file, judged again under its lock, shows the very findings of the first look,
// and makes only the relation repairs the first look found too. The rest is
// reported as in flight. A first look that found nothing at all is not
// followed by the passes, when the repair's judgement under its locks finds the
// files as clean. On a BBS of one node the repair alone.
RelationsRun RepairSettled(const BbsPaths& paths, double seconds, xref::XrefObserver& live);

}  // namespace ctl
