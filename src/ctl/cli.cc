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
    "be read, or no BBS found; 64 bad command line.";

struct Options {
  std::string bbsDir;
  bool json = false;
  std::string format = "text";
  std::string name;
  std::string backupDir;
  bool dryRun = false;
};

}  // namespace

int RunCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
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
      "Reports the header, the tree, the free list and the records on neither, each\n"
      "file read as of one moment (while holding its header lock on a multinode BBS).\n"
      "Exit 0 all well, 1 only faults that repair mends (lost records, the node\n"
      "count), 2 a file damaged or unreadable.");
  check->add_flag("--json", o.json, "Write the report as JSON (field names in README.md)");

  CLI::App* list = app.add_subcommand("list", "List every alias with its owner in alias order");
  list->add_option("--format", o.format, "Output format: text, csv or json")
      ->check(CLI::IsMember({"text", "csv", "json"}));

  CLI::App* find = app.add_subcommand(
      "find", "Show the user that holds NAME as real name or alias (exit 1 when none)");
  find->add_option("NAME", o.name, "Real name or alias")->required()->type_name("");

  CLI::App* backup = app.add_subcommand(
      "backup", "Copy the BBS files into a new folder under DIR and check the copy");
  backup->footer(
      "Copies USER.SL2 and ALIAS.SL2 while holding both header locks, then CONFIG.SL2\n"
      "and NODES.SL2, into the new folder DIR/tarnwick-YYYYMMDD-HHMMSS (local time),\n"
      "and checks the copy. Never overwrites anything.");
  backup->add_option("DIR", o.backupDir, "Folder to create the backup folder in")
      ->required()
      ->type_name("");

  CLI::App* repair = app.add_subcommand(
      "repair", "Run X-Ref's four passes without the screen; --dry-run only reports");
  repair->add_flag("--dry-run", o.dryRun, "Report what would be repaired; write nothing");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (repair->parsed()) {
    err << "tarnwickctl: repair is not available yet\n";
    return kExitDamaged;
  }

  BbsPaths paths;
  std::string message;
  if (!OpenBbs(o.bbsDir, paths, message)) {
    err << "tarnwickctl: " << message << "\n";
    CloseBbs();
    return kExitDamaged;
  }
  int status = kExitOk;
  if (check->parsed()) {
    status = CheckCommand(paths, o.json, out);
  } else if (list->parsed()) {
    static const std::map<std::string, ListFormat> kFormats = {
        {"text", ListFormat::Text}, {"csv", ListFormat::Csv}, {"json", ListFormat::Json}};
    status = ListCommand(paths, kFormats.at(o.format), out, err);
  } else if (find->parsed()) {
    status = FindCommand(paths, o.name, out, err);
  } else if (backup->parsed()) {
    status = BackupCommand(paths, o.backupDir, out, err);
  }
  CloseBbs();
  return status;
}

}  // namespace ctl
