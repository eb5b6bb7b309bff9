// The commands of tarnwickctl once the BBS is open: check (the files, then the
// relations as X-Ref's passes judge them) with its text and JSON reports, repair,
// the alias list in three formats, find with the details Search shows, backup
// into a new folder followed by a check of the copy, and the acknowledged
// refusals. Every JSON document starts with schemaVersion and command and ends
// with exitStatus.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

#include "bbs/dates.h"
#include "ctl/acks.h"
#include "ctl/ctl.h"
#include "ctl/settle.h"
#include "ctl/waits.h"
#include "platform/cp437.h"
#include "platform/env.h"
#include "platform/host_text.h"
#include "xref/log.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;

// The ordered type writes keys in the order they were set, so callers add their own after these
// two and set exitStatus last.
Json JsonHead(const std::string& command) {
  Json doc;
  doc["schemaVersion"] = kSchemaVersion;
  doc["command"] = command;
  return doc;
}

// Paths and names are host or code page bytes; one that is not UTF-8 must not
// stop the document.
std::string JsonText(const Json& doc) {
  // Without the replace handler dump throws on a byte sequence that is not valid UTF-8.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

size_t FindingCount(const std::vector<CheckedFile>& files) {
  size_t count = 0;
  for (const CheckedFile& f : files) count += f.check.findings.size();
  return count;
}

// An acknowledgement covers only a refusal. A problem that is or can be repaired keeps raising the
// status even if its key is in the set.
bool Acknowledged(const xref::Problem& p, const std::set<std::string>& acks) {
  return !p.repaired && acks.count(ProblemKey(p)) != 0;
}

size_t AcknowledgedCount(const RelationsRun& relations, const std::set<std::string>& acks) {
  size_t count = 0;
  for (const xref::Problem& p : relations.problems) count += Acknowledged(p, acks) ? 1 : 0;
  return count;
}

// Tells a file that could not be opened for want of a drive mapping.
void HintAtDrive(const BbsPaths& paths, std::ostream& err) {
  // Looks at the user file first and stops after the first hint, so at most one line is written.
  for (const Text* path : {&paths.users, &paths.aliases}) {
    std::string hint = platform::DriveMappingHint(paths.installation->Host(), path->Str());
    if (!hint.empty()) {
      err << "tarnwickctl: " << path->Str() << ": " << hint << "\n";
      return;
    }
  }
}

// The order is fixed: the user file first, the alias file second. JudgeRelations and the in-flight
// reports pick files by these positions. Pass images to receive the bytes read as well, for a dry
// run over the same contents.
std::vector<CheckedFile> CheckBothFiles(const BbsPaths& paths,
                                        std::vector<platform::ByteImage>* images = nullptr) {
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, images);
  return {{"USER.SL2", HostPath(paths.installation->Host(), paths.users), checks[0]},
          {"ALIAS.SL2", HostPath(paths.installation->Host(), paths.aliases), checks[1]}};
}

// The dry run over the files as check read them.
// The images are handed over: the copy the dry run works on is the only one.
RelationsRun JudgeRelations(const BbsPaths& paths, const std::vector<CheckedFile>& files,
                            std::vector<platform::ByteImage>&& images, const Speech& speech) {
  // Expects the pair CheckBothFiles returns together with the images of that same call, so that
  // checks and bytes belong to one reading. The images are used up by the call.
  ProgressLine progress(speech.progress, paths.installation->Host());
  return DryRunRelations(paths, {files[0].check, files[1].check}, std::move(images), &progress);
}

// The acknowledged refusals of the BBS; a file that cannot be read is said on
// err and counts as none.
std::set<std::string> Acks(const BbsPaths& paths, std::ostream& err) {
  std::set<std::string> acks;
  std::string message;
  if (!LoadAcks(paths.installation->Host(), paths.bbsDir, acks, message))
    err << "tarnwickctl: " << message << "\n";
  return acks;
}

// The flag repaired has two meanings: after a real run the repair was made, after a dry run it
// could be. This count and its callers' wording follow the kind of run.
size_t Repairable(const RelationsRun& relations) {
  size_t count = 0;
  for (const xref::Problem& p : relations.problems) count += p.repaired ? 1 : 0;
  return count;
}

// Prints each problem as the passes report it (none in JSON, which is written
// whole at the end), and shows the progress. The lines go out as the stream
// sends them: at once on a terminal, else in blocks, and before any wait for
// another process's lock (WaitWatch).
class LivePrinter : public xref::XrefObserver {
 public:
  // A null out turns the problem lines off and leaves the progress working.
  LivePrinter(std::ostream* out, std::ostream* progress, platform::Env& clock)
      : out_(out), progress_(progress, clock) {}
  void Progress(int pass, int32_t i, int32_t count) override { progress_.Progress(pass, i, count); }
  void Found(const xref::Problem& problem) override {
    if (out_ == nullptr) return;
    // The progress line is wiped before a problem is printed, so the two do not run together on a
    // terminal.
    progress_.Clear();
    *out_ << xref::ProblemLine(problem) << "\n";
  }

 private:
  std::ostream* out_;
  ProgressLine progress_;
};

// Names are turned from code page 437 into UTF-8 for the document. The entry line repeats the
// sentence the text report prints, in its dry-run or real wording.
Json ProblemJson(const xref::Problem& p, bool dryRun, const std::set<std::string>& acks) {
  return {{"pass", p.pass},
          {"user", Utf8(Text(p.userName))},
          {"userRecord", p.userRecord},
          {"alias", Utf8(Text(p.aliasName))},
          {"aliasRecord", p.aliasRecord},
          {"repairable", p.repaired},
          {"repair", p.repair},
          {"reason", p.reason},
          {"acknowledged", Acknowledged(p, acks)},
          {"line", xref::ProblemLine(p, dryRun)}};
}

// Texts typed on the command line are matched as the screen's fields would
// take them: exactly, else with the letters upper-cased as they are typed there.
platform::Text UpperAscii(const std::string& name) {
  // Works on the code page bytes and changes only a to z: "Bob" becomes "BOB", while accented
  // letters keep their bytes.
  platform::Text text(name);
  for (int i = 0; i < text.Length(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<uint8_t>(text[i] - 'a' + 'A');
  }
  return text;
}

}  // namespace

// One character can become several bytes, so the result may be longer than text.Length(). Column
// widths have to be worked out from the Text, as WriteAliasList does.
std::string Utf8(const platform::Text& text) {
  std::string out;
  for (int i = 0; i < text.Length(); ++i) out += platform::Cp437ToUtf8(text[i]);
  return out;
}

namespace {

// A file's word in the report: "unreadable" for a file that could not be read
// (held locked too long, refused by the host): nothing is known of its contents.
const char* FileWord(const datafile::FileCheck& check) {
  // Only the JSON report uses this word; the exit status still comes from FileStatus.
  if (!check.readable && check.unreadableCode != 0) return "unreadable";
  return StatusWord(FileStatus(check));
}

}  // namespace

// Joins the bits of the files, so one damaged file and one with mendable problems give both bits.
// An empty list gives 0.
int CheckStatus(const std::vector<CheckedFile>& files) {
  int status = kExitOk;
  for (const CheckedFile& f : files) status |= FileStatus(f.check);
  return status;
}

// One repairable problem and one refusal give 1 + 2 = 3 by the help text's numbers; once the
// refusal is acknowledged, 1 remains. The bits are only added, so the order of the problems does
// not matter.
int RelationsStatus(const RelationsRun& relations, const std::set<std::string>& acks) {
  int status = relations.refusal.empty()
                   ? kExitOk
                   : (relations.refusalStatus != 0 ? relations.refusalStatus : kExitDamaged);
  // Each allocation line tells of something to mend outside the problem list, so even a run
  // without relation problems counts as having found some.
  if (!relations.allocation.empty()) status |= kExitProblems;
  for (const xref::Problem& p : relations.problems) {
    if (p.repaired) {
      status |= kExitProblems;
    } else if (!Acknowledged(p, acks)) {
      status |= kExitLeft;
    }
  }
  return status;
}

// Serves both kinds of run. After a dry run it prints each problem itself, indented under a
// heading; after a real repair LivePrinter has already printed them, and only the allocation
// lines, a refusal and the totals are left.
void WriteRelationsText(const RelationsRun& relations, bool dryRun, std::ostream& out,
                        const std::set<std::string>& acks) {
  const char* indent = dryRun ? "  " : "";
  out << (dryRun ? "Relations (X-Ref's four passes, dry run):\n" : "");
  for (const std::string& line : relations.allocation) out << indent << line << "\n";
  if (dryRun) {
    for (const xref::Problem& p : relations.problems) {
      out << indent << xref::ProblemLine(p, true)
          << (Acknowledged(p, acks) ? " (acknowledged)" : "") << "\n";
    }
  }
  if (!relations.refusal.empty()) {
    // ran tells a run that began and broke off from one that never started.
    out << indent << (relations.ran ? "stopped: " : "not run: ") << relations.refusal << "\n";
  }
  size_t fixed = Repairable(relations);
  size_t found = relations.problems.size();
  size_t acknowledged = AcknowledgedCount(relations, acks);
  // Five problems of which three have the repaired flag read "5 problems, 3 can be repaired, 2
  // cannot" in a dry run, and "3 repaired, 2 refused" after a real one.
  out << indent << found << (found == 1 ? " problem, " : " problems, ") << fixed
      << (dryRun ? " can be repaired, " : " repaired, ") << found - fixed
      << (dryRun ? " cannot" : " refused");
  // The acknowledged ones are part of the refused number just printed, not an addition to it.
  if (acknowledged != 0) out << " (" << acknowledged << " acknowledged)";
  out << "\n";
}

// relations may be null, as for the check of a backup copy; the relations part and its share of
// the status are then left out.
void WriteCheckText(const std::vector<CheckedFile>& files, std::ostream& out,
                    const RelationsRun* relations, const std::set<std::string>& acks) {
  for (const CheckedFile& f : files) {
    const datafile::FileCheck& c = f.check;
    out << f.name << " (" << f.path << "): ";
    // With both sizes zero nothing is known of the header, so no figures are printed.
    if (c.recordSize != 0 || c.fileSize != 0) {
      out << "record size " << c.recordSize << ", first record at " << c.firstRecordOffset << ", "
          << c.recordCount << " records\n";
    } else {
      out << "not read\n";
    }
    if (c.readable) {
      out << "  tree: " << c.treeRecords << " reachable (header counts " << c.nodeCount
          << "), free list: " << c.freeRecords << ", on neither: " << c.orphanRecords << "\n";
    }
    for (const datafile::Finding& finding : c.findings) {
      out << "  " << datafile::FindingKindName(finding.kind) << ": " << finding.text << "\n";
    }
    if (c.findingsCut) out << "  ... further findings not listed\n";
    int status = FileStatus(c);
    if (status == kExitOk) out << "  all well\n";
    // The hints compare the whole status, not single bits, so a file whose status combines several
    // bits gets none of them.
    if (status == kExitProblems) out << "  tarnwickctl repair can mend this\n";
    if (status == kExitDamaged) {
      out << "  the file is damaged; tarnwickctl repair --rebuild can rebuild it from its "
             "records\n";
    }
  }
  // Worked out from the same two functions CheckCommand uses, so the word in the summary agrees
  // with the exit status.
  int status = CheckStatus(files);
  if (relations != nullptr) {
    WriteRelationsText(*relations, true, out, acks);
    status |= RelationsStatus(*relations, acks);
  }
  size_t findings = FindingCount(files);
  out << "Summary: " << files.size() << " files checked, " << findings
      << (findings == 1 ? " finding" : " findings");
  if (relations != nullptr) {
    size_t problems = relations->problems.size();
    out << ", " << problems << (problems == 1 ? " relation problem" : " relation problems");
  }
  out << "; " << StatusWord(status) << "\n";
}

namespace {

// Lists the files in the order given, each with its header figures, counts and findings.
Json FilesJson(const std::vector<CheckedFile>& files) {
  Json list = Json::array();
  for (const CheckedFile& f : files) {
    const datafile::FileCheck& c = f.check;
    Json file;
    file["name"] = f.name;
    file["path"] = f.path;
    file["status"] = FileWord(c);
    file["readable"] = c.readable;
    file["fileSize"] = c.fileSize;
    file["recordSize"] = c.recordSize;
    file["firstRecordOffset"] = c.firstRecordOffset;
    file["recordCount"] = c.recordCount;
    file["root"] = c.root;
    file["nodeCount"] = c.nodeCount;
    file["freeHead"] = c.freeHead;
    file["treeRecords"] = c.treeRecords;
    file["freeRecords"] = c.freeRecords;
    file["orphanRecords"] = c.orphanRecords;
    file["findingsCut"] = c.findingsCut;
    // Set before the loop so that a file without findings has an empty array, not a missing key.
    file["findings"] = Json::array();
    for (const datafile::Finding& finding : c.findings) {
      file["findings"].push_back({{"kind", datafile::FindingKindName(finding.kind)},
                                  {"records", finding.records},
                                  {"text", finding.text}});
    }
    list.push_back(file);
  }
  return list;
}

Json RelationsJson(const RelationsRun& r, bool dryRun, const std::set<std::string>& acks) {
  Json part;
  // True only when the passes ran to their end. Otherwise reason says why, and the counts below
  // may cover just part of the work.
  part["judged"] = r.ran && r.refusal.empty();
  part["reason"] = r.refusal;
  part["allocation"] = r.allocation;
  // Without this line a run with no problems would give null in place of an empty array.
  part["problems"] = Json::array();
  for (const xref::Problem& p : r.problems)
    part["problems"].push_back(ProblemJson(p, dryRun, acks));
  part["found"] = r.problems.size();
  part["repairable"] = Repairable(r);
  // Everything not repairable, acknowledged or not; the acknowledged number that follows is a part
  // of it.
  part["unrepairable"] = r.problems.size() - Repairable(r);
  part["acknowledged"] = AcknowledgedCount(r, acks);
  return part;
}

// Shared by CheckJson and CheckCommand. The latter adds the in-flight findings afterwards and has
// to move exitStatus behind them again.
Json CheckDocument(const std::string& command, const std::vector<CheckedFile>& files,
                   const RelationsRun* relations, const std::set<std::string>& acks) {
  Json report = JsonHead(command);
  report["files"] = FilesJson(files);
  int status = CheckStatus(files);
  if (relations != nullptr) {
    report["relations"] = RelationsJson(*relations, true, acks);
    status |= RelationsStatus(*relations, acks);
  }
  report["summary"] = {{"files", files.size()}, {"findings", FindingCount(files)}};
  // The key is there only when the relations were looked at, so a reader can tell "none found"
  // from "not looked at".
  if (relations != nullptr) report["summary"]["relationProblems"] = relations->problems.size();
  report["summary"]["status"] = StatusWord(status);
  report["summary"]["exitStatus"] = status;
  report["exitStatus"] = status;
  return report;
}

}  // namespace

std::string CheckJson(const std::vector<CheckedFile>& files, const RelationsRun* relations,
                      const std::set<std::string>& acks) {
  return JsonText(CheckDocument("check", files, relations, acks));
}

std::string CsvField(const std::string& field) {
  // Besides the separators, quotes and line ends, a space at either end calls for quotes, since
  // some readers trim it. An empty field stays bare.
  bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
               (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return field;
  std::string out = "\"";
  for (char c : field) {
    // A quote inside is doubled: the field a"b,c is written as "a""b,c".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The counterpart of CsvField for a single line. The line add,"A ""B""",C gives the fields add, A
// "B" and C. An empty line gives one empty field, and delete,,ALIAS keeps its empty middle one. A
// false result means a quote was still open at the end, and fields then holds what was gathered up
// to there.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"') {
        // Inside quotes a comma is an ordinary letter, which is what this branch is for.
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        // Steps over the second quote of a doubled pair, which would otherwise be taken as the
        // closing one.
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return !quoted;
}

void WriteAliasList(const AliasList& list, ListFormat format, std::ostream& out) {
  if (format == ListFormat::Json) {
    // The document JsonText gives, its aliases written one at a time into the
    // place of an empty array instead of held as one document (a million
    // aliases would take a gigabyte): each as dump writes it, two levels in.
    Json doc = JsonHead("list");
    // The placeholder holds the array's position between the head and exitStatus; the text is cut
    // at this spot.
    doc["aliases"] = Json::array();
    doc["exitStatus"] = kExitOk;
    const std::string text = JsonText(doc);
    // Must match to the letter how dump writes an empty array under this key, including the single
    // space after the colon.
    const std::string emptyArray = "\"aliases\": []";
    const size_t at = text.find(emptyArray);
    if (list.Size() == 0 || at == std::string::npos) {
      out << text;
      return;
    }
    // Writes the head of the document and opens the array over several lines, as dump does for one
    // that is not empty.
    out << text.substr(0, at) << "\"aliases\": [\n";
    for (size_t k = 0; k < list.Size(); ++k) {
      const AliasEntry e = list.Entry(k);
      const Json entry = {{"alias", Utf8(e.alias)}, {"owner", Utf8(e.owner)}, {"record", e.record}};
      const std::string item = entry.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      out << "    ";
      for (char c : item) {
        out << c;
        // dump indents the entry as if it stood alone. Four spaces after each line break move it
        // to its depth in the array, so its keys, indented by 2, end up at 6.
        if (c == '\n') out << "    ";
      }
      out << (k + 1 < list.Size() ? ",\n" : "\n");
    }
    // What follows the placeholder starts with the comma before exitStatus, so the document closes
    // as JsonText wrote it.
    out << "  ]" << text.substr(at + emptyArray.size());
    return;
  }
  if (format == ListFormat::Csv) {
    out << "alias,owner,record\r\n";
    for (size_t k = 0; k < list.Size(); ++k) {
      const AliasEntry e = list.Entry(k);
      // The names are converted first and quoted after, so the quoting is decided on the text that
      // is written.
      out << CsvField(Utf8(e.alias)) << "," << CsvField(Utf8(e.owner)) << "," << e.record << "\r\n";
    }
    return;
  }
  for (size_t k = 0; k < list.Size(); ++k) {
    const AliasEntry e = list.Entry(k);
    // Names are at most 25 characters: the owner column starts at 28.
    int pad = std::max(27 - e.alias.Length(), 1);
    // An alias of 5 characters gets 27 - 5 = 22 spaces, one of 25 gets 2, and a longer one still
    // gets 1. The length is counted in code page characters, so an accented letter that takes two
    // bytes in UTF-8 does not shift the column.
    out << Utf8(e.alias) << std::string(static_cast<size_t>(pad), ' ') << Utf8(e.owner) << "\n";
  }
}

// Each label is 16 characters wide, the same as the Match line FindCommand puts above, so the
// values stand in one column.
void WriteUserDetails(const FoundUser& found, std::ostream& out) {
  const bbs::UserRecord& u = found.user;
  auto line = [&](const char* label, const std::string& value) { out << label << value << "\n"; };
  line("Real Name     : ", Utf8(u.RealName()));
  line("Alias Name    : ", Utf8(u.AliasName()));
  line("Location      : ", Utf8(u.Location()));
  line("Phone Number  : ", Utf8(u.PhoneNumber()));
  line("First Time    : ", Utf8(bbs::DateText(u.FirstCallDate(), found.dateFormat)));
  line("Last Time     : ", Utf8(bbs::DateText(u.LastCallDate(), found.dateFormat)));
  line("Total Calls   : ", std::to_string(u.TotalCalls()));
  line("System Type   : ", Utf8(u.SystemType()));
  line("Access Levels : ",
       std::to_string(u.AccessLevel1()) + "/" + std::to_string(u.AccessLevel2()));
  line("Uploaded Kb   : ", std::to_string(u.UploadedKb()) + "K");
  line("Downloaded Kb : ", std::to_string(u.DownloadedKb()) + "K");
}

namespace {

// What one look saw and the other did not: another node's update in flight,
// named without advice, as the next check judges it again.
void WriteInFlightText(const SettledLook& look, const std::vector<CheckedFile>& files,
                       std::ostream& out) {
  // The in-flight findings are grouped by file in the order of files; the double bound keeps the
  // index inside both lists.
  for (size_t i = 0; i < look.inFlight.size() && i < files.size(); ++i) {
    for (const datafile::Finding& f : look.inFlight[i]) {
      out << files[i].name
          << ": in flight (seen in one look only): " << datafile::FindingKindName(f.kind) << ": "
          << f.text << "\n";
    }
  }
  for (const xref::Problem& p : look.relationsInFlight) {
    out << "Relations: in flight (seen in one look only): " << xref::ProblemLine(p, true) << "\n";
  }
}

// Holds what WriteUserDetails prints, but with numbers kept as numbers: the access levels are an
// array of two in place of the text joined by a slash.
Json UserJson(const FoundUser& found) {
  const bbs::UserRecord& u = found.user;
  return {{"record", found.userRecord},
          {"realName", Utf8(u.RealName())},
          {"aliasName", Utf8(u.AliasName())},
          {"location", Utf8(u.Location())},
          {"phoneNumber", Utf8(u.PhoneNumber())},
          {"firstCall", Utf8(bbs::DateText(u.FirstCallDate(), found.dateFormat))},
          {"lastCall", Utf8(bbs::DateText(u.LastCallDate(), found.dateFormat))},
          {"totalCalls", u.TotalCalls()},
          {"systemType", Utf8(u.SystemType())},
          {"accessLevels", {u.AccessLevel1(), u.AccessLevel2()}},
          {"uploadedKb", u.UploadedKb()},
          {"downloadedKb", u.DownloadedKb()}};
}

}  // namespace

// Takes a settled look, judges it against the acknowledgements and reports it as JSON or text.
// Findings still in flight are listed in both forms but take no part in the status.
int CheckCommand(const BbsPaths& paths, const Speech& speech, std::ostream& out, std::ostream& err,
                 double settle) {
  ProgressLine progress(speech.progress, paths.installation->Host());
  SettledLook look = LookSettled(paths, settle, &progress);
  std::vector<CheckedFile> files = {
      {"USER.SL2", HostPath(paths.installation->Host(), paths.users), look.checks[0]},
      {"ALIAS.SL2", HostPath(paths.installation->Host(), paths.aliases), look.checks[1]}};
  RelationsRun& relations = look.relations;
  std::set<std::string> acks = Acks(paths, err);
  int status = CheckStatus(files) | RelationsStatus(relations, acks);
  // A drive mapping is only worth a hint when the status says that something about the setup
  // failed.
  if (status & kExitSetup) HintAtDrive(paths, err);
  if (speech.json) {
    Json doc = CheckDocument("check", files, &relations, acks);
    Json inFlight = Json::array();
    // Findings of the files carry the keys file, kind and text, those of the relations a single
    // key relation, so a reader can tell them apart.
    for (size_t i = 0; i < look.inFlight.size() && i < files.size(); ++i) {
      for (const datafile::Finding& f : look.inFlight[i]) {
        inFlight.push_back({{"file", files[i].name},
                            {"kind", datafile::FindingKindName(f.kind)},
                            {"text", f.text}});
      }
    }
    for (const xref::Problem& p : look.relationsInFlight) {
      inFlight.push_back({{"relation", xref::ProblemLine(p, true)}});
    }
    // Before exitStatus, which ends every document.
    const Json exitStatus = doc["exitStatus"];
    // Setting an existing key again would leave it at its old place in the ordered document, so it
    // is removed and then added at the end.
    doc.erase("exitStatus");
    doc["inFlight"] = inFlight;
    doc["exitStatus"] = exitStatus;
    out << JsonText(doc);
  } else {
    WriteCheckText(files, out, &relations, acks);
    WriteInFlightText(look, files, out);
  }
  return status;
}

void WriteRebuildText(const RebuildRun& run, bool dryRun, std::ostream& out) {
  for (const RebuiltFile& f : run.files) {
    const datafile::RebuildPlan& plan = f.outcome.plan;
    // A file without a possible plan has nothing to describe here; the refusal printed at the end
    // gives the reason.
    if (!plan.possible) continue;
    auto records = [](int32_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
    out << f.name << ": " << (dryRun ? "would rebuild" : "rebuilt") << " the tree ("
        << records(plan.treeRecords) << ") and the free list (" << records(plan.freeRecords)
        << ") from the records\n";
    // Names both records, so that somebody can compare the one kept with the one taken out.
    for (const datafile::DroppedDuplicate& d : plan.duplicates) {
      out << f.name << ": record " << d.dropped << " holds the same key as record " << d.kept
          << ", which the tree keeps; " << (dryRun ? "it would go" : "it went")
          << " onto the free list, its other bytes kept\n";
    }
    for (datafile::RecordNumber n : plan.freedFromTree) {
      out << f.name << ": record " << n << " was in the tree but marked free; "
          << (dryRun ? "it would stay" : "it stays") << " on the free list\n";
    }
  }
  // With more than one folder each gets its own line; with none, nothing is said of copies.
  for (const std::string& folder : run.backupFolders) {
    out << "The files as they were are in " << folder << "\n";
  }
  if (!run.refusal.empty()) out << "not rebuilt: " << run.refusal << "\n";
}

// Three ways through: a dry run of the rebuild ends after judging its result, a plain dry run
// judges the files as read, and a real run repairs. A real rebuild does not return after its own
// step but goes on into the ordinary repair.
int RepairCommand(const BbsPaths& paths, bool dryRun, bool rebuild, const Speech& speech,
                  std::ostream& out, std::ostream& err, double settle) {
  std::set<std::string> acks = Acks(paths, err);
  if (rebuild) {
    RebuildRun rebuilt = RebuildBbsFiles(paths, dryRun);
    WriteRebuildText(rebuilt, dryRun, out);
    // Stops before the four passes, which would otherwise work on a file that is still damaged.
    if (!rebuilt.refusal.empty()) return kExitDamaged;
    if (dryRun) {
      // The dry rebuild leaves the real files as they were, so the relations are judged on the
      // images it produced in memory, with the checks that belong to them.
      RelationsRun relations = DryRunRelations(paths, rebuilt.checks, std::move(rebuilt.images));
      WriteRelationsText(relations, true, out, acks);
      // A file that would be rebuilt counts as a problem found, even when its relations turn out
      // well.
      return (rebuilt.files.empty() ? kExitOk : kExitProblems) | RelationsStatus(relations, acks);
    }
  }
  if (dryRun) {
    std::vector<platform::ByteImage> images;
    std::vector<CheckedFile> files = CheckBothFiles(paths, &images);
    RelationsRun relations = JudgeRelations(paths, files, std::move(images), speech);
    // The files' own findings count as check counts them.
    int status = CheckStatus(files) | RelationsStatus(relations, acks);
    if (speech.json) {
      Json doc = JsonHead("repair");
      doc["dryRun"] = true;
      doc["relations"] = RelationsJson(relations, true, acks);
      doc["exitStatus"] = status;
      out << JsonText(doc);
    } else {
      WriteRelationsText(relations, true, out, acks);
    }
    return status;
  }
  // In JSON the problems are gathered in the run and written once as part of the document, so the
  // printer gets no stream for them.
  LivePrinter printer(speech.json ? nullptr : &out, speech.progress, paths.installation->Host());
  RelationsRun run = RepairSettled(paths, settle, printer);
  int status = RelationsStatus(run, acks);
  // A failed log is reported on standard error and, in JSON, by logWritten, but the status stays
  // that of the repairs.
  if (run.logError != 0) {
    err << "tarnwickctl: XREF.LOG could not be written (" << platform::DosErrorText(run.logError)
        << ")\n";
  }
  // A run that stopped part-way is reported by RunCtl with the failure.
  if (!run.ran) err << "tarnwickctl: " << run.refusal << "\n";
  if (speech.json) {
    Json doc = JsonHead("repair");
    doc["dryRun"] = false;
    doc["relations"] = RelationsJson(run, false, acks);
    doc["logWritten"] = run.logError == 0;
    doc["exitStatus"] = status;
    out << JsonText(doc);
  } else {
    WriteRelationsText(run, false, out, acks);
  }
  return status;
}

// Nothing goes to out unless the whole list could be read, so a failure never leaves half a list
// behind. The status then comes from the check made while reading.
int ListCommand(const BbsPaths& paths, ListFormat format, std::ostream& out, std::ostream& err) {
  AliasList list;
  if (!ReadAliasList(paths, list)) {
    err << "tarnwickctl: ALIAS.SL2 cannot be listed";
    // Gives the first finding as the reason; the full set is left to check.
    if (!list.check.findings.empty()) err << ": " << list.check.findings.front().text;
    err << "; run tarnwickctl check\n";
    return FileStatus(list.check);
  }
  WriteAliasList(list, format, out);
  return kExitOk;
}

// Tries the spellings of the name in turn, then reports the first match as JSON or text. A found
// alias whose owner has no user record counts as a problem, like no match at all.
int FindCommand(const BbsPaths& paths, const std::string& name, const Speech& speech,
                std::ostream& out, std::ostream& err) {
  std::string message;
  int status = kExitOk;
  std::optional<FoundUser> found;
  // As given, then as code page 437 (names are printed in UTF-8, so one copied
  // from list can be pasted back), each exactly and then upper-cased.
  std::vector<platform::Text> tries;
  for (const std::string& form : {name, platform::Utf8ToCp437(name)}) {
    for (const platform::Text& text : {platform::Text(form), UpperAscii(form)}) {
      // Equal forms are tried once. "Bob" in plain ASCII is the same in both encodings, which
      // leaves two tries, "Bob" and "BOB"; a name with accents can give up to four.
      if (std::find(tries.begin(), tries.end(), text) == tries.end()) tries.push_back(text);
    }
  }
  for (const platform::Text& text : tries) {
    found = FindName(paths, text, message, status);
    // An error ends the search as a match does, because the next spelling would meet the same
    // files.
    if (found || !message.empty()) break;
  }
  if (!message.empty()) {
    err << "tarnwickctl: " << message << "\n";
    return status;
  }
  // A record number of 0 stands for no user record. From here on the status depends only on the
  // match.
  status = !found || (found->byAlias && found->userRecord == 0) ? kExitProblems : kExitOk;
  if (speech.json) {
    Json doc = JsonHead("find");
    doc["name"] = name;
    doc["found"] = found.has_value();
    // match and user are always present, as null when there is nothing to show, so a reader need
    // not test for the keys.
    doc["match"] = nullptr;
    if (found && found->byAlias) {
      doc["match"] = {{"alias", Utf8(found->alias.AliasName())},
                      {"aliasRecord", found->aliasRecord},
                      {"owner", Utf8(found->alias.RealName())}};
    }
    doc["user"] = found && found->userRecord != 0 ? UserJson(*found) : Json(nullptr);
    doc["exitStatus"] = status;
    out << JsonText(doc);
    return status;
  }
  if (!found) {
    err << "tarnwickctl: no user holds " << name << " as real name or alias\n";
    return status;
  }
  if (found->byAlias) {
    out << "Match         : " << Utf8(found->alias.AliasName()) << " <-> "
        << Utf8(found->alias.RealName()) << "\n";
    // The alias exists but its owner does not, so the Match line is all that can be shown, and the
    // details, which would be empty, are skipped.
    if (found->userRecord == 0) {
      err << "tarnwickctl: there's no more info on this user (no " << Utf8(found->alias.RealName())
          << " in USER.SL2)\n";
      return status;
    }
  }
  WriteUserDetails(*found, out);
  return status;
}

// Reads the files, writes them to a new folder, then checks the copy from disk. The folder's name
// is only known once WriteBackup has filled it in.
int BackupCommand(const BbsPaths& paths, const std::string& dir, const Speech& speech,
                  std::ostream& out, std::ostream& err) {
  std::vector<FileImage> images;
  std::string message;
  if (!ReadBackupImages(paths, images, message)) {
    err << "tarnwickctl: " << message << "\n";
    std::vector<CheckedFile> files = CheckBothFiles(paths);
    // The files are checked to learn why they could not be read. Problems and damage do not
    // explain that, so their bits are taken out: by the help text's numbers 1 + 8 becomes 8, while
    // 4 becomes 0 and falls back to the setup status.
    int status = CheckStatus(files) & ~(kExitProblems | kExitDamaged);
    return status != 0 ? status : kExitSetup;
  }
  std::string folder;
  platform::Env& host = paths.installation->Host();
  if (!WriteBackup(host, platform::Text(dir), BackupFolderName(host), BackupFilesOf(images), folder,
                   message)) {
    err << "tarnwickctl: " << message << "\n";
    return kExitSetup;
  }
  // The copy is written and read back: its bytes are let go before the check
  // of the copy reads the files again, so the files are held once, not twice.
  std::vector<std::string> names;
  for (const FileImage& image : images) names.push_back(image.name);
  // Swapping with an empty vector gives the memory back, which clear() does not promise. The names
  // are saved first, as the report still needs them.
  std::vector<FileImage>().swap(images);
  // Only the two data paths are redirected; the installation and the host are still those of the
  // BBS.
  BbsPaths copy = paths;
  copy.users = platform::Text(folder + "/USER.SL2");
  copy.aliases = platform::Text(folder + "/ALIAS.SL2");
  std::vector<CheckedFile> files = CheckBothFiles(copy);
  // The backup is whole; what repair mends in the copy is the BBS's, not a
  // fault of the backup, and is only listed. Damage copied is said in the status.
  int copyStatus = CheckStatus(files);
  // A copy with status 1 returns 0 and one with 5 returns 4. The report shows the word for the
  // full copyStatus, so a mendable problem is still seen there.
  int status = copyStatus & ~kExitProblems;
  if (speech.json) {
    Json doc = JsonHead("backup");
    doc["folder"] = folder;
    doc["files"] = Json::array();
    for (const std::string& name : names) doc["files"].push_back(name);
    doc["copy"] = {{"status", StatusWord(copyStatus)}, {"files", FilesJson(files)}};
    doc["exitStatus"] = status;
    out << JsonText(doc);
    return status;
  }
  out << "Backup written to " << folder << ":";
  for (const std::string& name : names) out << " " << name;
  out << "\n";
  out << "Check of the copy: " << StatusWord(copyStatus) << "\n";
  // The details are printed only when the check of the copy found something.
  if (copyStatus != kExitOk) WriteCheckText(files, out);
  return status;
}

namespace {

const char* VerbWord(AliasVerb verb) {
  switch (verb) {
    case AliasVerb::Add:
      return "add";
    case AliasVerb::Change:
      return "change";
    case AliasVerb::Delete:
      return "delete";
  }
  return "?";  // only a value outside the enumeration
}

// One line per outcome, e.g.
//   add "BOB" "BOBBY": added (alias record #7)
//   change "BOB" "WIZARD": refused: the alias belongs to somebody else
std::string AliasLine(const AliasResult& r, bool dryRun) {
  // A line that could not be understood has no usable verb or names, so only the reason is given.
  if (r.outcome == "bad-line") return "import: refused: " + r.reason;
  std::string line = VerbWord(r.verb);
  // For a delete only the alias is given on the command line; the owner, when known, is added at
  // the end of the line.
  if (r.verb != AliasVerb::Delete) line += " \"" + Utf8(r.user) + "\"";
  line += " \"" + Utf8(r.alias) + "\": ";
  if (r.done) {
    line += (dryRun ? "would be " : "") + r.outcome;
    // The record number is shown only where an alias record remains afterwards, so not for a
    // delete, nor when it is 0.
    if (r.aliasRecord != 0 && r.verb != AliasVerb::Delete) {
      line += " (alias record #" + std::to_string(r.aliasRecord) + ")";
    }
    if (r.verb == AliasVerb::Delete && !r.user.Empty()) line += " (owner " + Utf8(r.user) + ")";
    return line;
  }
  return line + (dryRun ? "would be refused: " : "refused: ") + r.reason;
}

}  // namespace

// Runs one request for add, change and delete, or many for an import, and reports one outcome for
// each result.
int AliasCommand(const BbsPaths& paths, const std::string& command,
                 const std::vector<AliasRequest>& requests, bool dryRun, const Speech& speech,
                 std::ostream& out, std::ostream& err) {
  std::vector<AliasResult> results;
  std::string message;
  int status = kExitOk;
  // A false return means the run as a whole failed: its message and status are passed on and no
  // outcomes are printed.
  if (!RunAliasRequests(paths, requests, dryRun, results, message, status)) {
    err << "tarnwickctl: " << message << "\n";
    return status;
  }
  // The statuses are joined, so an import with a single refused line ends with that line's status
  // although the others were carried out.
  for (const AliasResult& r : results) status |= r.status;
  if (!speech.json) {
    for (const AliasResult& r : results) out << AliasLine(r, dryRun) << "\n";
    return status;
  }
  Json doc = JsonHead(command);
  doc["dryRun"] = dryRun;
  doc["outcomes"] = Json::array();
  for (const AliasResult& r : results) {
    // Each outcome carries its own exitStatus beside the joined one that ends the document, so the
    // line that raised it can be found.
    doc["outcomes"].push_back({{"action", VerbWord(r.verb)},
                               {"user", Utf8(r.user)},
                               {"userRecord", r.userRecord},
                               {"alias", Utf8(r.alias)},
                               {"aliasRecord", r.aliasRecord},
                               {"oldAlias", Utf8(r.oldAlias)},
                               {"outcome", r.outcome},
                               {"done", r.done},
                               {"reason", r.reason},
                               {"exitStatus", r.status},
                               {"line", AliasLine(r, dryRun)}});
  }
  doc["exitStatus"] = status;
  out << JsonText(doc);
  return status;
}

// Gathers the keys of all refusals and saves them as the new set. With clear the gathering is
// skipped and the empty set is saved.
int AcknowledgeCommand(const BbsPaths& paths, bool clear, const Speech& speech, std::ostream& out,
                       std::ostream& err) {
  std::set<std::string> keys;
  int status = kExitOk;
  if (!clear) {
    std::vector<platform::ByteImage> images;
    std::vector<CheckedFile> files = CheckBothFiles(paths, &images);
    RelationsRun relations = JudgeRelations(paths, files, std::move(images), speech);
    // The saved set replaces the former one, so a run that did not finish must not be used: its
    // shorter list would drop refusals already accepted.
    if (!relations.ran || !relations.refusal.empty()) {
      err << "tarnwickctl: the relations could not be judged: " << relations.refusal
          << "; nothing acknowledged\n";
      // The empty set means no refusal is treated as acknowledged in this status.
      return RelationsStatus(relations, {});
    }
    for (const xref::Problem& p : relations.problems) {
      // Only refusals are kept, as repairable problems are repair's work. The set sorts the keys
      // and merges equal ones, so the number reported can be lower than the number of refusals.
      if (!p.repaired) keys.insert(ProblemKey(p));
    }
  }
  std::string message;
  if (!SaveAcks(paths.installation->Host(), paths.bbsDir, keys, message)) {
    err << "tarnwickctl: " << message << "\n";
    return kExitSetup;
  }
  if (speech.json) {
    Json doc = JsonHead("acknowledge");
    // The set becomes a JSON array in sorted order, empty after --clear.
    doc["acknowledged"] = keys;
    doc["exitStatus"] = status;
    out << JsonText(doc);
    return status;
  }
  for (const std::string& key : keys) out << "acknowledged: " << key << "\n";
  out << keys.size() << (keys.size() == 1 ? " refusal" : " refusals") << " acknowledged in "
      << platform::HostPathAsFound(paths.installation->Host(), paths.bbsDir.Str() + "XREF.ACK")
      << "\n";
  return status;
}

}  // namespace ctl
