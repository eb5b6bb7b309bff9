// tarnwickctl's exit statuses: one table for every command. Each status is a
// bit, and a run that meets several conditions exits with their sum, so a monitor
// can test for the one it acts on (status & 4: restore a file) as it would with a
// file system checker. 64 stands alone: the command line was not understood.
#pragma once

#include <string>

#include "datafile/check.h"

namespace ctl {

constexpr int kExitOk = 0;        // all well
constexpr int kExitProblems = 1;  // problems found; repair: problems repaired; find: no such user
constexpr int kExitLeft = 2;      // problems left: repairs or alias changes refused
constexpr int kExitDamaged = 4;   // a file damaged or failing: restore it from a backup or rebuild
constexpr int kExitBusy = 8;      // another process kept a lock past the retries or --timeout
constexpr int kExitSetup = 16;    // no BBS, configuration, folder, permission or standard output
constexpr int kExitUsage = 64;    // bad command line

// The word of the most serious condition of status, for reports: "ok",
// "problems", "refused", "damaged", "busy", "setup" or "usage".
const char* StatusWord(int status);

// The status of a DOS code that stopped a file from being opened or read: busy
// for another process's lock, else setup (missing, no permission).
int UnreadableStatus(unsigned dosCode);

// The status one checked file gives: 0 clean, 1 only faults that repair mends
// (lost records, the node count), 4 damaged, 8 or 16 unreadable (a lock kept; a
// file that cannot be opened).
int FileStatus(const datafile::FileCheck& check);

}  // namespace ctl
