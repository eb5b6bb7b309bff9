// tarnwickctl's command line: the options and subcommands, their help texts, the
// one place where parse errors are caught, and the dispatch to the commands.
#include <CLI/CLI.hpp>
#include <map>
#include <ostream>
#include <string>

#include "ctl/ctl.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "1.10"
#endif

namespace ctl {

namespace {

constexpr const char* kDescription =
    "tarnwickctl: checks, lists, finds, backs up and repairs the user and alias files\n"
    "of a BBS from the shell, beside the nodes that keep working on them.\n"
    "The BBS is found by --bbs DIR, else CONFIG.SL2 in the current folder, else the\n"
    "folder the environment variable VEVIR names.\n"
    "Exit status: 0 all well; 1 problems found (check, repair --dry-run), problems\n"
    "left unrepaired (repair) or no such user (find); 2 a file is damaged or cannot\n"
    "be read, no BBS found, a backup not written or a repair stopped by a read or\n"
    "write failure; 64 bad command line.";

struct Options {
  std::string bbsDir;
  bool json = false;
  std::string format = "text";
  std::string name;
  std::string backupDir;
  bool dryRun = false;
  bool rebuild = false;
};

struct Commands {
  CLI::App *check, *list, *find, *backup, *repair;
};

int RunCommand(CtlSession& session, const Options& o, const Commands& c, std::ostream& out,
               std::ostream& err);

}  // namespace

int RunCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           platform::Env& host) {
  Options o;
  CLI::App app(kDescription, "tarnwickctl");
  app.set_version_flag("--version", std::string("tarnwickctl ") + TARNWICK_VERSION,
                       "Print the version and exit");
  app.add_option("--bbs", o.bbsDir, "The BBS folder (where CONFIG.SL2 is)")->type_name("DIR");
  app.require_subcommand(1);
  // --bbs may also follow the command: tarnwickctl check --bbs DIR.
  app.fallthrough();

  CLI::App* check = app.add_subcommand("check", "Check USER.SL2 and ALIAS.SL2 (read only)");
  check->footer(
      "Files: the header, the tree, the free list and the records on neither, both\n"
      "files read as of one moment (while holding their header locks on a multinode\n"
      "BBS). Relations: what X-Ref's four passes would find and repair, or why they\n"
      "could not, judged on a scratch copy of those same bytes (nothing is written).\n"
      "Exit 0 all well, 1 problems found (lost records, a wrong node count, or\n"
      "relations X-Ref would repair or refuse), 2 a file damaged or unreadable.");
  check->add_flag("--json", o.json, "Write the report as JSON (fields: README.md)");

  CLI::App* list = app.add_subcommand("list", "List every alias with its owner in alias order");
  list->add_option("--format", o.format, "Output format: text, csv or json")
      ->check(CLI::IsMember({"text", "csv", "json"}));

  CLI::App* find = app.add_subcommand("find", "The user holding NAME as real name or alias");
  find->add_option("NAME", o.name, "Real name or alias")->required()->type_name("");

  CLI::App* backup = app.add_subcommand("backup", "Copy the BBS files into a new folder in DIR");
  backup->footer(
      "Copies USER.SL2 and ALIAS.SL2 while holding both header locks, then CONFIG.SL2\n"
      "and NODES.SL2, into the new folder DIR/tarnwick-YYYYMMDD-HHMMSS (local time),\n"
      "and checks the copy. Never overwrites anything.");
  backup->add_option("DIR", o.backupDir, "Folder to create the backup folder in")
      ->required()
      ->type_name("");

  CLI::App* repair = app.add_subcommand("repair", "X-Ref's four passes without the screen");
  repair->footer(
      "Refuses, writing nothing, when a file is damaged or unreadable; with --rebuild\n"
      "a file whose tree or free list is damaged is first rebuilt from its records\n"
      "(copied as it was into DATA/tarnwick-YYYYMMDD-HHMMSS first). Then links\n"
      "lost records still in use back into the tree, puts the other lost records on\n"
      "the free list and sets the node count (under the header lock), then runs\n"
      "X-Ref's four passes with the same decisions and locks as the full-screen\n"
      "X-Ref: one line per repair made or refused, each also appended to\n"
      "XREF.LOG in the BBS folder. Exit 0 all repaired, 1 some repairs refused,\n"
      "2 nothing done (damage, a lock held too long) or stopped by a read/write error.");
  repair->add_flag("--dry-run", o.dryRun, "Only report what would be repaired");
  repair->add_flag("--rebuild", o.rebuild, "Rebuild a damaged tree or free list first");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }

  // The lower layers' messages reach standard error at once, and their fatal
  // conditions come back here instead of ending the process mid-command.
  CtlSession session(host, err);
  int status = RunCommand(session, o, {check, list, find, backup, repair}, out, err);
  std::string failure;
  if (TakePendingFailure(session, failure)) {
    err << "tarnwickctl: stopped: " << failure << "\n";
    status = kExitDamaged;
  }
  return status;
}

namespace {

int RunCommand(CtlSession& session, const Options& o, const Commands& c, std::ostream& out,
               std::ostream& err) {
  BbsPaths paths;
  std::string message;
  if (!OpenBbs(session, o.bbsDir, paths, message)) {
    err << "tarnwickctl: " << message << "\n";
    CloseBbs(session);
    return kExitDamaged;
  }
  int status = kExitOk;
  if (c.check->parsed()) {
    status = CheckCommand(paths, o.json, out);
  } else if (c.list->parsed()) {
    static const std::map<std::string, ListFormat> kFormats = {
        {"text", ListFormat::Text}, {"csv", ListFormat::Csv}, {"json", ListFormat::Json}};
    status = ListCommand(paths, kFormats.at(o.format), out, err);
  } else if (c.find->parsed()) {
    status = FindCommand(paths, o.name, out, err);
  } else if (c.backup->parsed()) {
    status = BackupCommand(paths, o.backupDir, out, err);
  } else if (c.repair->parsed()) {
    status = RepairCommand(paths, o.dryRun, o.rebuild, out, err);
  }
  CloseBbs(session);
  return status;
}

}  // namespace

}  // namespace ctl
