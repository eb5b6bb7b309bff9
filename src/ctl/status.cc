// The words of tarnwickctl's exit statuses (see status.h).
#include "ctl/status.h"

#include "platform/env.h"

namespace ctl {

// Tests the bits from the most serious down, so the first hit names a sum: 12 (damaged and busy)
// gives "busy", 5 gives "damaged".
const char* StatusWord(int status) {
  if (status & kExitUsage) return "usage";
  if (status & kExitSetup) return "setup";
  if (status & kExitBusy) return "busy";
  if (status & kExitDamaged) return "damaged";
  if (status & kExitLeft) return "refused";
  if (status & kExitProblems) return "problems";
  return "ok";
}

int UnreadableStatus(unsigned dosCode) {
  return dosCode == platform::DosLockViolation ? kExitBusy : kExitSetup;
}

int FileStatus(const datafile::FileCheck& check) {
  if (check.Clean()) return kExitOk;
  // A file whose geometry is impossible is not readable either but carries no code, so it falls
  // through to kExitDamaged.
  if (!check.readable && check.unreadableCode != 0) return UnreadableStatus(check.unreadableCode);
  return check.AllocationOnly() ? kExitProblems : kExitDamaged;
}

}  // namespace ctl
