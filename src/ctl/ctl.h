// tarnwickctl: the shell companion of Tarnwick. check, list, find, backup,
// repair, the alias changes and the acknowledged refusals on the BBS's user and
// alias files, for cron jobs and scripts; each command writes to the streams it
// is given and returns the exit status (status.h).
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "ctl/access.h"
#include "ctl/status.h"
#include "datafile/check.h"
#include "platform/env.h"
#include "platform/text.h"

namespace ctl {

// The version of every JSON document tarnwickctl writes (its "schemaVersion");
// raised whenever a field changes meaning or goes away.
constexpr int kSchemaVersion = 1;

// Parses the command line and runs the command on host (the real one unless a
// test gives another). Never ends the process itself: the lower layers' fatal
// conditions come back as exit statuses. Standard output is flushed and checked
// before the status is returned.
int RunCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           platform::Env& host = *platform::PosixEnv());
// The program: RunCtl on the process's standard output (gathered in blocks
// unless it is a terminal, platform/standard_output.h) and standard error, with
// an exception that escapes the command (memory that ran out) said on standard
// error and the setup status. Whatever was printed is written out before it
// returns, on every path.
int RunOnStandardStreams(int argc, const char* const* argv,
                         platform::Env& host = *platform::PosixEnv());

// A text of the BBS's files (code page 437) as UTF-8.
std::string Utf8(const platform::Text& text);

// How a command speaks, from the options every command takes.
struct Speech {
  bool json = false;
  // Where the progress of a long run goes: standard error when it is a terminal
  // and -q was not given; else nowhere.
  std::ostream* progress = nullptr;
};

// One checked file of check's report.
struct CheckedFile {
  std::string name;  // USER.SL2 or ALIAS.SL2
  std::string path;
  datafile::FileCheck check;
};
int CheckStatus(const std::vector<CheckedFile>& files);
// The status the relations give: 1 for repairs (to be) made, 2 for refusals not
// acknowledged, and the status of whatever kept them from being judged.
int RelationsStatus(const RelationsRun& relations, const std::set<std::string>& acks);
// check's report: text for people, JSON with the field names in README.md. With
// relations (check), the relations part follows the files and the summary counts
// its problems; without (the check of a backup's copy), only the files.
void WriteCheckText(const std::vector<CheckedFile>& files, std::ostream& out,
                    const RelationsRun* relations = nullptr,
                    const std::set<std::string>& acks = {});
std::string CheckJson(const std::vector<CheckedFile>& files,
                      const RelationsRun* relations = nullptr,
                      const std::set<std::string>& acks = {});
// The relations part as text: allocation repairs, one line per problem (as in
// XREF.LOG, without date and time; "would repair" / "cannot repair" in a dry run;
// "(acknowledged)" after a refusal in acks) and a line of counts.
void WriteRelationsText(const RelationsRun& relations, bool dryRun, std::ostream& out,
                        const std::set<std::string>& acks = {});

enum class ListFormat { Text, Csv, Json };
void WriteAliasList(const AliasList& list, ListFormat format, std::ostream& out);
// A CSV field, quoted when it holds a comma, a quote, a line break or edge blanks.
std::string CsvField(const std::string& field);
// The fields of one CSV line (quoted as CsvField writes them); false when a
// quote is left open.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields);

// find's details: the owner's fields as Search shows them, one "Label : value"
// line each, dates in the configured form.
void WriteUserDetails(const FoundUser& found, std::ostream& out);

// The commands, once the BBS is open.
// With settle, a finding another node's update in flight could explain is looked
// at again after that many seconds and counts only when unchanged (settle.h); in
// flight otherwise, named as such and not advised for repair.
int CheckCommand(const BbsPaths& paths, const Speech& speech, std::ostream& out, std::ostream& err,
                 double settle = 0);
// repair, or with dryRun the relations part of check alone. With rebuild, files
// damaged in shape are first rebuilt from their records (RebuildBbsFiles); in a
// dry run the relations are then judged on the files as rebuilt.
int RepairCommand(const BbsPaths& paths, bool dryRun, bool rebuild, const Speech& speech,
                  std::ostream& out, std::ostream& err, double settle = 0);
// The lines of repair --rebuild: what was (or would be) rebuilt, each key held
// twice and each freed tree record, where the backup went, and a refusal.
void WriteRebuildText(const RebuildRun& run, bool dryRun, std::ostream& out);
int ListCommand(const BbsPaths& paths, ListFormat format, std::ostream& out, std::ostream& err);
int FindCommand(const BbsPaths& paths, const std::string& name, const Speech& speech,
                std::ostream& out, std::ostream& err);
int BackupCommand(const BbsPaths& paths, const std::string& dir, const Speech& speech,
                  std::ostream& out, std::ostream& err);
// add, change, delete and import: one line (or JSON object) per request.
int AliasCommand(const BbsPaths& paths, const std::string& command,
                 const std::vector<AliasRequest>& requests, bool dryRun, const Speech& speech,
                 std::ostream& out, std::ostream& err);
// The requests of an import file (a header line "action,user,alias" may lead).
// False with a message when the file cannot be read.
bool ReadImportFile(const std::string& path, std::vector<AliasRequest>& requests,
                    std::string& message);
// acknowledge: every refusal check now finds is written to XREF.ACK (with clear,
// the file is removed); then the list.
int AcknowledgeCommand(const BbsPaths& paths, bool clear, const Speech& speech, std::ostream& out,
                       std::ostream& err);

}  // namespace ctl
