// tarnwick-sample: writes a sample BBS installation into a folder.
//   tarnwick-sample DIR [--users N] [--aliases M] [--seed S] [--clean]
// Runs without a terminal and links no console.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sample_bbs.h"

namespace {

// Command-line front end for the sample writer. main reads its arguments from left to right into
// defaults, derives the alias count once the loop is over, creates the folder and hands everything
// to WriteSampleBbs, which does the real work. The counts it gets back are printed to stdout. Exit
// status is 0 on success, 64 for bad arguments and 1 when the folder or files cannot be written.
constexpr const char* kUsage =
    "usage: tarnwick-sample DIR [--users N] [--aliases M] [--seed S] [--clean]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 64;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Writes a sample BBS (CONFIG.SL2, NODES.SL2, USER.SL2, ALIAS.SL2) into DIR,\n"
      "with a few planted inconsistencies for X-Ref to find.\n"
      "  --users N    users to write (0 to 2000000; 200 by default)\n"
      "  --aliases M  users who have an alias (at most N; three in four by default)\n"
      "  --seed S     seed of the names and of the insertion order (1 by default)\n"
      "  --clean      plant no inconsistencies\n",
      stdout);
  return 0;
}

// Accepts text only if strtol consumes all of it, so "" and "12x" fail; *value changes only on
// success.
bool ParseNumber(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long users = 200, aliases = -1, seed = 1;
  bool clean = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value matches no branch below and ends in Usage.
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      return Help();
    } else if (arg == "--clean") {
      clean = true;
    } else if (arg == "--users" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 2000000, &users)) return Usage();
    } else if (arg == "--aliases" && hasValue) {
      // The limit ignores --users, which may come later; PlanSample clamps the count to the users
      // available.
      if (!ParseNumber(argv[++i], 0, 2000000, &aliases)) return Usage();
    } else if (arg == "--seed" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 4294967295L, &seed)) return Usage();
    } else if (dir.empty() && !arg.empty() && arg[0] != '-') {
      dir = arg;
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();
  // Still -1 when --aliases was absent. Computed after the loop so that the order of options
  // doesn't matter: 200 users give 150.
  if (aliases < 0) aliases = users * 3 / 4;  // most users have an alias
  std::error_code ec;
  // An existing folder is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "tarnwick-sample: cannot create %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return 1;
  }

  sample::SampleResult result;
  if (!sample::WriteSampleBbs(dir, static_cast<int>(users), static_cast<int>(aliases),
                              static_cast<uint32_t>(seed), !clean, &result)) {
    std::fprintf(stderr, "tarnwick-sample: cannot write the files in %s\n", dir.c_str());
    return 1;
  }
  const sample::PlantedFaults& f = result.faults;
  // Counts read back from the tree headers: by default 150 ordinary aliases plus 10 planted
  // records give 160.
  std::printf("%s: %d users, %d aliases\n", dir.c_str(), result.users, result.aliases);
  // Below 8 users nothing is planted and these are all 0.
  if (!clean) {
    std::printf(
        "planted: %d alias without record, %d alias is another's real name, %d alias record "
        "is a real name, %d user with two alias records, %d alias owner missing, %d freed "
        "users, %d freed aliases, %d user status not 0\n",
        f.aliasWithoutRecord, f.aliasIsOtherRealName, f.aliasRecordIsRealName,
        f.userWithTwoAliasRecords, f.aliasOwnerMissing, f.freedUsers, f.freedAliases,
        f.userStatusNotZero);
  }
  return 0;
}
