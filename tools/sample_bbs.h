// Writes a sample BBS installation for tests, benchmarks and demonstrations:
// CONFIG.SL2, NODES.SL2 and user and alias files built through the project's own
// engine, deterministic for a seed, optionally with a few planted inconsistencies
// of every kind that X-Ref repairs.
#pragma once

#include <cstdint>
#include <string>

namespace sample {

// How many inconsistencies of each kind were planted.
struct PlantedFaults {
  int aliasWithoutRecord = 0;       // a user's alias has no alias record
  int aliasIsOtherRealName = 0;     // a user's alias is another user's real name, no record
  int aliasRecordIsRealName = 0;    // an alias record whose alias is a user's real name
  int userWithTwoAliasRecords = 0;  // a second record names the user with another alias
  int aliasOwnerMissing = 0;        // an alias record naming no user
  int freedUsers = 0;               // freed user records, names still readable
  int freedAliases = 0;             // freed alias records, names still readable
  int userStatusNotZero = 0;        // a user in the tree whose status byte is not 0
};

struct SampleResult {
  int users = 0;    // user records in the tree
  int aliases = 0;  // alias records in the tree
  PlantedFaults faults;
};

// Writes the installation into the host folder dir (which must exist): users user
// records in the tree, of which aliases have a consistent alias (at most users),
// plus the planted faults when withFaults is set, through the user and alias files
// of the process's installation (bbs/installation.h). Requires: those are closed;
// they are closed again on return. False when a file cannot be created.
bool WriteSampleBbs(const std::string& dir, int users, int aliases, uint32_t seed, bool withFaults,
                    SampleResult* result = nullptr);

}  // namespace sample
