// tarnwickctl: the shell companion of Tarnwick. check, list, find, backup and
// repair on the BBS's user and alias files, for cron jobs and scripts; each
// command writes to the streams it is given and returns the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/access.h"
#include "datafile/check.h"
#include "platform/env.h"
#include "platform/text.h"

namespace ctl {

// Exit statuses of tarnwickctl.
constexpr int kExitOk = 0;        // all well
constexpr int kExitProblems = 1;  // problems found or left; no such user (find)
constexpr int kExitDamaged = 2;   // a file damaged or unreadable, or no BBS found
constexpr int kExitUsage = 64;    // bad command line

// Parses the command line and runs the command on host (the real one unless a
// test gives another). Never ends the process itself: the lower layers' fatal
// conditions come back as status 2.
int RunCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           platform::Env& host = *platform::PosixEnv());

// A text of the BBS's files (code page 437) as UTF-8.
std::string Utf8(const platform::Text& text);

// One checked file of check's report.
struct CheckedFile {
  std::string name;  // USER.SL2 or ALIAS.SL2
  std::string path;
  datafile::FileCheck check;
};
// The status one checked file gives: 0 clean, 1 only faults that repair mends
// (lost records, the node count), 2 damaged or unreadable.
int FileStatus(const datafile::FileCheck& check);
int CheckStatus(const std::vector<CheckedFile>& files);
// The status the relations give: 0 no problem, 1 problems, 2 not judged.
int RelationsStatus(const RelationsRun& relations);
// check's report: text for people, JSON with the field names in README.md. With
// relations (check), the relations part follows the files and the summary counts
// its problems; without (the check of a backup's copy), only the files.
void WriteCheckText(const std::vector<CheckedFile>& files, std::ostream& out,
                    const RelationsRun* relations = nullptr);
std::string CheckJson(const std::vector<CheckedFile>& files,
                      const RelationsRun* relations = nullptr);
// The relations part as text: allocation repairs, one line per problem (as in
// XREF.LOG, without date and time; "would repair" / "cannot repair" in a dry run)
// and a line of counts.
void WriteRelationsText(const RelationsRun& relations, bool dryRun, std::ostream& out);

enum class ListFormat { Text, Csv, Json };
void WriteAliasList(const std::vector<AliasEntry>& entries, ListFormat format, std::ostream& out);
// A CSV field, quoted when it holds a comma, a quote, a line break or edge blanks.
std::string CsvField(const std::string& field);

// find's details: the owner's fields as Search shows them, one "Label : value"
// line each, dates in the configured form.
void WriteUserDetails(const FoundUser& found, std::ostream& out);

// The commands, once the BBS is open.
int CheckCommand(const BbsPaths& paths, bool json, std::ostream& out);
// repair, or with dryRun the relations part of check alone. With rebuild, files
// damaged in shape are first rebuilt from their records (RebuildBbsFiles); in a
// dry run the relations are then judged on the files as rebuilt.
int RepairCommand(const BbsPaths& paths, bool dryRun, bool rebuild, std::ostream& out,
                  std::ostream& err);
// The lines of repair --rebuild: what was (or would be) rebuilt, each key held
// twice and each freed tree record, where the backup went, and a refusal.
void WriteRebuildText(const RebuildRun& run, bool dryRun, std::ostream& out);
int ListCommand(const BbsPaths& paths, ListFormat format, std::ostream& out, std::ostream& err);
int FindCommand(const BbsPaths& paths, const std::string& name, std::ostream& out,
                std::ostream& err);
int BackupCommand(const BbsPaths& paths, const std::string& dir, std::ostream& out,
                  std::ostream& err);

}  // namespace ctl
