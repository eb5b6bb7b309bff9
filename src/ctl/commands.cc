// The commands of tarnwickctl once the BBS is open: check (the files, then the
// relations as X-Ref's passes judge them) with its text and JSON reports, repair,
// the alias list in three formats, find with the details Search shows, and
// backup into a new folder followed by a check of the copy.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "bbs/dates.h"
#include "ctl/ctl.h"
#include "platform/cp437.h"
#include "platform/env.h"
#include "xref/log.h"

namespace ctl {

namespace {

const char* StatusWord(int status) {
  return status == kExitOk ? "ok" : (status == kExitProblems ? "problems" : "damaged");
}

size_t FindingCount(const std::vector<CheckedFile>& files) {
  size_t count = 0;
  for (const CheckedFile& f : files) count += f.check.findings.size();
  return count;
}

// A DOS path as the host of paths names it, for messages.
std::string HostPath(const BbsPaths& paths, const platform::Text& dosPath) {
  return ctl::HostPath(paths.installation->Host(), dosPath);
}

std::vector<CheckedFile> CheckBothFiles(const BbsPaths& paths,
                                        std::vector<std::vector<uint8_t>>* images = nullptr) {
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, images);
  return {{"USER.SL2", HostPath(paths, paths.users), checks[0]},
          {"ALIAS.SL2", HostPath(paths, paths.aliases), checks[1]}};
}

// The dry run over the files as check read them.
RelationsRun JudgeRelations(const BbsPaths& paths, const std::vector<CheckedFile>& files,
                            const std::vector<std::vector<uint8_t>>& images) {
  return DryRunRelations(paths, {files[0].check, files[1].check}, images);
}

size_t Repairable(const RelationsRun& relations) {
  size_t count = 0;
  for (const xref::Problem& p : relations.problems) count += p.repaired ? 1 : 0;
  return count;
}

// Prints each problem as the passes report it.
class LivePrinter : public xref::XrefObserver {
 public:
  explicit LivePrinter(std::ostream& out) : out_(out) {}
  void Found(const xref::Problem& problem) override {
    out_ << xref::ProblemLine(problem) << "\n" << std::flush;
  }

 private:
  std::ostream& out_;
};

// Texts typed on the command line are matched as the screen's fields would
// take them: exactly, else with the letters upper-cased as they are typed there.
platform::Text UpperAscii(const std::string& name) {
  platform::Text text(name);
  for (int i = 0; i < text.Length(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<uint8_t>(text[i] - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string Utf8(const platform::Text& text) {
  std::string out;
  for (int i = 0; i < text.Length(); ++i) out += platform::Cp437ToUtf8(text[i]);
  return out;
}

int FileStatus(const datafile::FileCheck& check) {
  if (check.Clean()) return kExitOk;
  return check.AllocationOnly() ? kExitProblems : kExitDamaged;
}

// A file that could not be read (held locked too long, refused by the host) is
// not called damaged: nothing is known of its contents.
const char* FileWord(const datafile::FileCheck& check) {
  return check.readable ? StatusWord(FileStatus(check)) : "unreadable";
}

// The summary's word: "unreadable" when the only files beyond repair are ones
// that could not be read.
const char* SummaryWord(const std::vector<CheckedFile>& files, int status) {
  if (status != kExitDamaged) return StatusWord(status);
  bool unreadable = false;
  for (const CheckedFile& f : files) {
    if (f.check.readable && FileStatus(f.check) == kExitDamaged) return StatusWord(status);
    unreadable = unreadable || !f.check.readable;
  }
  return unreadable ? "unreadable" : StatusWord(status);
}

int CheckStatus(const std::vector<CheckedFile>& files) {
  int status = kExitOk;
  for (const CheckedFile& f : files) status = std::max(status, FileStatus(f.check));
  return status;
}

int RelationsStatus(const RelationsRun& relations) {
  if (!relations.ran || !relations.refusal.empty()) return kExitDamaged;
  return relations.problems.empty() && relations.allocation.empty() ? kExitOk : kExitProblems;
}

void WriteRelationsText(const RelationsRun& relations, bool dryRun, std::ostream& out) {
  out << (dryRun ? "Relations (X-Ref's four passes, dry run):\n" : "");
  for (const std::string& line : relations.allocation) out << (dryRun ? "  " : "") << line << "\n";
  if (dryRun) {
    for (const xref::Problem& p : relations.problems) {
      out << "  " << xref::ProblemLine(p, true) << "\n";
    }
  }
  if (!relations.refusal.empty()) {
    out << (dryRun ? "  " : "") << (relations.ran ? "stopped: " : "not run: ") << relations.refusal
        << "\n";
  }
  size_t fixed = Repairable(relations);
  size_t found = relations.problems.size();
  out << (dryRun ? "  " : "") << found << (found == 1 ? " problem, " : " problems, ") << fixed
      << (dryRun ? " can be repaired, " : " repaired, ") << found - fixed
      << (dryRun ? " cannot\n" : " refused\n");
}

void WriteCheckText(const std::vector<CheckedFile>& files, std::ostream& out,
                    const RelationsRun* relations) {
  for (const CheckedFile& f : files) {
    const datafile::FileCheck& c = f.check;
    out << f.name << " (" << f.path << "): ";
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
    if (status == kExitProblems) out << "  tarnwickctl repair can mend this\n";
    if (status == kExitDamaged && c.readable) {
      out << "  the file is damaged; tarnwickctl repair --rebuild can rebuild it from its "
             "records\n";
    }
  }
  int status = CheckStatus(files);
  if (relations != nullptr) {
    WriteRelationsText(*relations, true, out);
    status = std::max(status, RelationsStatus(*relations));
  }
  size_t findings = FindingCount(files);
  out << "Summary: " << files.size() << " files checked, " << findings
      << (findings == 1 ? " finding" : " findings");
  if (relations != nullptr) {
    size_t problems = relations->problems.size();
    out << ", " << problems << (problems == 1 ? " relation problem" : " relation problems");
  }
  out << "; " << SummaryWord(files, status) << "\n";
}

std::string CheckJson(const std::vector<CheckedFile>& files, const RelationsRun* relations) {
  nlohmann::ordered_json report;
  report["files"] = nlohmann::ordered_json::array();
  for (const CheckedFile& f : files) {
    const datafile::FileCheck& c = f.check;
    nlohmann::ordered_json file;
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
    file["findings"] = nlohmann::ordered_json::array();
    for (const datafile::Finding& finding : c.findings) {
      file["findings"].push_back({{"kind", datafile::FindingKindName(finding.kind)},
                                  {"records", finding.records},
                                  {"text", finding.text}});
    }
    report["files"].push_back(file);
  }
  int status = CheckStatus(files);
  if (relations != nullptr) {
    const RelationsRun& r = *relations;
    nlohmann::ordered_json part;
    part["judged"] = r.ran && r.refusal.empty();
    part["reason"] = r.refusal;
    part["allocation"] = r.allocation;
    part["problems"] = nlohmann::ordered_json::array();
    for (const xref::Problem& p : r.problems) {
      part["problems"].push_back({{"pass", p.pass},
                                  {"user", Utf8(p.userName)},
                                  {"userRecord", p.userRecord},
                                  {"alias", Utf8(p.aliasName)},
                                  {"aliasRecord", p.aliasRecord},
                                  {"repairable", p.repaired},
                                  {"repair", p.repair},
                                  {"reason", p.reason},
                                  {"line", xref::ProblemLine(p, true)}});
    }
    part["found"] = r.problems.size();
    part["repairable"] = Repairable(r);
    part["unrepairable"] = r.problems.size() - Repairable(r);
    report["relations"] = part;
    status = std::max(status, RelationsStatus(r));
  }
  report["summary"] = {{"files", files.size()}, {"findings", FindingCount(files)}};
  if (relations != nullptr) report["summary"]["relationProblems"] = relations->problems.size();
  report["summary"]["status"] = SummaryWord(files, status);
  report["summary"]["exitStatus"] = status;
  // Paths are host bytes; one that is not UTF-8 must not stop the report.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string CsvField(const std::string& field) {
  bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
               (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void WriteAliasList(const std::vector<AliasEntry>& entries, ListFormat format, std::ostream& out) {
  if (format == ListFormat::Json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const AliasEntry& e : entries) {
      list.push_back({{"alias", Utf8(e.alias)}, {"owner", Utf8(e.owner)}, {"record", e.record}});
    }
    out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  if (format == ListFormat::Csv) {
    out << "alias,owner\r\n";
    for (const AliasEntry& e : entries) {
      out << CsvField(Utf8(e.alias)) << "," << CsvField(Utf8(e.owner)) << "\r\n";
    }
    return;
  }
  for (const AliasEntry& e : entries) {
    // Names are at most 25 characters: the owner column starts at 28.
    int pad = std::max(27 - e.alias.Length(), 1);
    out << Utf8(e.alias) << std::string(static_cast<size_t>(pad), ' ') << Utf8(e.owner) << "\n";
  }
}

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

int CheckCommand(const BbsPaths& paths, bool json, std::ostream& out) {
  std::vector<std::vector<uint8_t>> images;
  std::vector<CheckedFile> files = CheckBothFiles(paths, &images);
  RelationsRun relations = JudgeRelations(paths, files, images);
  if (json) {
    out << CheckJson(files, &relations);
  } else {
    WriteCheckText(files, out, &relations);
  }
  return std::max(CheckStatus(files), RelationsStatus(relations));
}

void WriteRebuildText(const RebuildRun& run, bool dryRun, std::ostream& out) {
  for (const RebuiltFile& f : run.files) {
    const datafile::RebuildPlan& plan = f.outcome.plan;
    if (!plan.possible) continue;
    auto records = [](int32_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
    out << f.name << ": " << (dryRun ? "would rebuild" : "rebuilt") << " the tree ("
        << records(plan.treeRecords) << ") and the free list (" << records(plan.freeRecords)
        << ") from the records\n";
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
  for (const std::string& folder : run.backupFolders) {
    out << "The files as they were are in " << folder << "\n";
  }
  if (!run.refusal.empty()) out << "not rebuilt: " << run.refusal << "\n";
}

int RepairCommand(const BbsPaths& paths, bool dryRun, bool rebuild, std::ostream& out,
                  std::ostream& err) {
  if (rebuild) {
    RebuildRun rebuilt = RebuildBbsFiles(paths, dryRun);
    WriteRebuildText(rebuilt, dryRun, out);
    if (!rebuilt.refusal.empty()) return kExitDamaged;
    if (dryRun) {
      RelationsRun relations = DryRunRelations(paths, rebuilt.checks, rebuilt.images);
      WriteRelationsText(relations, true, out);
      return std::max(rebuilt.files.empty() ? kExitOk : kExitProblems, RelationsStatus(relations));
    }
  }
  if (dryRun) {
    std::vector<std::vector<uint8_t>> images;
    std::vector<CheckedFile> files = CheckBothFiles(paths, &images);
    RelationsRun relations = JudgeRelations(paths, files, images);
    WriteRelationsText(relations, true, out);
    return RelationsStatus(relations);
  }
  LivePrinter printer(out);
  RelationsRun run = RepairBbs(paths, printer);
  WriteRelationsText(run, false, out);
  if (run.logError != 0) {
    err << "tarnwickctl: XREF.LOG could not be written (DOS error " << run.logError << ")\n";
  }
  // A run that stopped part-way is reported by RunCtl with the failure.
  if (!run.ran) err << "tarnwickctl: " << run.refusal << "\n";
  if (!run.ran || !run.refusal.empty()) return kExitDamaged;
  return Repairable(run) == run.problems.size() ? kExitOk : kExitProblems;
}

int ListCommand(const BbsPaths& paths, ListFormat format, std::ostream& out, std::ostream& err) {
  std::vector<AliasEntry> entries;
  datafile::FileCheck check;
  if (!ReadAliasList(paths, entries, check)) {
    err << "tarnwickctl: ALIAS.SL2 cannot be listed";
    if (!check.findings.empty()) err << ": " << check.findings.front().text;
    err << "; run tarnwickctl check\n";
    return kExitDamaged;
  }
  WriteAliasList(entries, format, out);
  return kExitOk;
}

int FindCommand(const BbsPaths& paths, const std::string& name, std::ostream& out,
                std::ostream& err) {
  std::string message;
  std::optional<FoundUser> found;
  // As given, then as code page 437 (names are printed in UTF-8, so one copied
  // from list can be pasted back), each exactly and then upper-cased.
  std::vector<platform::Text> tries;
  for (const std::string& form : {name, platform::Utf8ToCp437(name)}) {
    for (const platform::Text& text : {platform::Text(form), UpperAscii(form)}) {
      if (std::find(tries.begin(), tries.end(), text) == tries.end()) tries.push_back(text);
    }
  }
  for (const platform::Text& text : tries) {
    found = FindName(paths, text, message);
    if (found || !message.empty()) break;
  }
  if (!message.empty()) {
    err << "tarnwickctl: " << message << "\n";
    return kExitDamaged;
  }
  if (!found) {
    err << "tarnwickctl: no user holds " << name << " as real name or alias\n";
    return kExitProblems;
  }
  if (found->byAlias) {
    out << "Match         : " << Utf8(found->alias.AliasName()) << " <-> "
        << Utf8(found->alias.RealName()) << "\n";
    if (found->userRecord == 0) {
      err << "tarnwickctl: there's no more info on this user (no " << Utf8(found->alias.RealName())
          << " in USER.SL2)\n";
      return kExitProblems;
    }
  }
  WriteUserDetails(*found, out);
  return kExitOk;
}

int BackupCommand(const BbsPaths& paths, const std::string& dir, std::ostream& out,
                  std::ostream& err) {
  std::vector<FileImage> images;
  std::string message;
  if (!ReadBackupImages(paths, images, message)) {
    err << "tarnwickctl: " << message << "\n";
    return kExitDamaged;
  }
  std::string folder;
  platform::Env& host = paths.installation->Host();
  if (!WriteBackup(host, platform::Text(dir), BackupFolderName(host), images, folder, message)) {
    err << "tarnwickctl: " << message << "\n";
    return kExitDamaged;
  }
  out << "Backup written to " << folder << ":";
  for (const FileImage& image : images) out << " " << image.name;
  out << "\n";
  BbsPaths copy = paths;
  copy.users = platform::Text(folder + "/USER.SL2");
  copy.aliases = platform::Text(folder + "/ALIAS.SL2");
  std::vector<CheckedFile> files = CheckBothFiles(copy);
  int status = CheckStatus(files);
  out << "Check of the copy: " << StatusWord(status) << "\n";
  if (status != kExitOk) WriteCheckText(files, out);
  return status;
}

}  // namespace ctl
