// tarnwickctl's command line: the options and commands, their help texts, the
// one place where parse errors are caught (the unknown word named, the nearest
// command or option suggested), and the run of a command with what every
// command shares: -q, --json, --timeout, the JSON error object whatever fails,
// and standard output checked once all is written.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "ctl/ctl.h"
#include "ctl/settle.h"
#include "ctl/waits.h"
#include "platform/env.h"
#include "platform/host_text.h"
#include "platform/standard_output.h"

#ifndef TARNWICK_VERSION
// Stands in only when the build defines no version of its own. The version flag and the handler
// that answers it both read this macro, so they print the same text.
#define TARNWICK_VERSION "1.10"
#endif

namespace ctl {

namespace {

// The statuses listed here are single bits, which is why the commands can join theirs with a
// bitwise or: problems found (1) and problems left (2) give 3. The usage status 64 is returned
// alone, before any command has run.
constexpr const char* kDescription =
    "tarnwickctl: checks, lists, finds, backs up and repairs the user and alias files\n"
    "of a BBS, and adds, changes and deletes aliases, from the shell, beside the\n"
    "nodes that keep working on them. The BBS is found by --bbs DIR, else CONFIG.SL2\n"
    "in the current folder, else the folder the environment variable VEVIR names.\n"
    "Exit status, the sum of: 1 problems found (repair: repaired; find: no such\n"
    "user); 2 problems left (refused, not acknowledged); 4 a file damaged or failing\n"
    "(restore or rebuild); 8 busy (a lock kept past the retries or --timeout);\n"
    "16 no BBS, configuration, permission or output; alone: 0 all well, 64 bad\n"
    "command line.";

// One set of fields serves all commands: CLI11 writes straight into them through references, and
// exactly one command runs, so check and repair can share settle, and add, change and delete can
// share alias. An option that is not given leaves its default here.
struct Options {
  std::string bbsDir;
  bool json = false;
  bool quiet = false;
  // Below zero means not given. The command line cannot produce that itself, as it accepts only
  // numbers from 0 up, so 0 remains a real limit. RunCtl turns it into milliseconds for the watch:
  // 1.5 becomes 1500.
  double timeout = -1;
  std::string format = "text";
  std::string name, user, alias;
  std::string backupDir, importFile;
  bool dryRun = false;
  bool clear = false;
  bool rebuild = false;
  double settle = kDefaultSettleSeconds;
};

// Must hold the exact name of each subcommand RunCtl adds. A command missing here is refused as
// unknown before parsing, and a word here without a subcommand makes help throw when it looks the
// topic up. The short form ack is not listed, so RunCtl treats it separately.
const std::vector<std::string> kCommands = {"check", "list",   "find",   "backup", "repair",
                                            "add",   "change", "delete", "import", "acknowledge"};

// The options that take a value, so that the command word can be found before
// parsing.
bool TakesValue(const std::string& option) {
  // A new option that takes a value and may stand before the command belongs here too. Without
  // --bbs in the list, "--bbs DIR check" would give DIR as the command word.
  return option == "--bbs" || option == "--timeout" || option == "--format";
}

// Edit distance, for suggestions.
size_t Distance(const std::string& a, const std::string& b) {
  // Keeps a single row of the usual table: row[j] is the cost of turning the part of a read so far
  // into the first j letters of b. For "ad" and "add" the row goes from 0 1 2 3 to 1 0 1 2 to 2 1
  // 0 1, so the distance is 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left of the cell being worked out. It has to be saved before
    // row[0] and each row[j] are overwritten, since the row keeps no older values.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The three choices are dropping a letter of a, adding a letter of b, and replacing one,
      // which costs nothing when the letters agree.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The nearest of words to word when it is near enough to be a slip; else empty.
std::string Nearest(const std::string& word, const std::vector<std::string>& words) {
  std::string best;
  // The limit grows with the word: up to 11 letters a distance of 3 still counts, while 12 letters
  // allow 4, as 12 / 3 + 1 is 5 and the distance must be below it.
  size_t bestDistance = std::max<size_t>(3, word.size() / 3) + 1;
  for (const std::string& w : words) {
    // A word cut short counts as one slip however much is left out, so "ack" style beginnings such
    // as "rep" find "repair" although three letters are missing. An empty word is a beginning of
    // everything and is therefore measured the ordinary way.
    size_t d = w.rfind(word, 0) == 0 && !word.empty() ? 1 : Distance(word, w);
    // Strictly less, so of two equally near words the earlier in the list wins.
    if (d < bestDistance) best = w, bestDistance = d;
  }
  return best;
}

// The first word that is not an option or an option's value; empty when none.
std::string CommandWord(int argc, const char* const* argv, int* at) {
  // For "--timeout 5 check" the option skips its value and the result is "check" with *at set to
  // 3. The form "--timeout=5" is one argument, does not equal the option's name and so skips
  // nothing. When no word is found *at keeps the caller's value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // After a bare -- the next argument is the command word whatever it starts with.
    if (arg == "--") return i + 1 < argc ? (*at = i + 1, argv[i + 1]) : std::string();
    if (!arg.empty() && arg[0] == '-') {
      if (TakesValue(arg)) ++i;
      continue;
    }
    *at = i;
    return arg;
  }
  return {};
}

// Looks for the exact spelling in the raw arguments. RunCtl needs the answer before parsing, when
// the fields of Options are not filled yet.
bool HasArgument(int argc, const char* const* argv, const std::string& wanted) {
  for (int i = 1; i < argc; ++i) {
    if (wanted == argv[i]) return true;
  }
  return false;
}

// The names of every option of app and its commands.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  auto add = [&](const CLI::App& a) {
    // CLI11 gives the names without their dashes, so they are put back to match what the user
    // types. Positional arguments have neither long nor short names and add nothing.
    for (const CLI::Option* option : a.get_options()) {
      for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : option->get_snames()) names.push_back("-" + s);
    }
  };
  add(app);
  // Passing an empty filter yields all subcommands defined. The call without an argument yields
  // only those met in parsing, which would be none at this point.
  for (const CLI::App* sub : app.get_subcommands({})) add(*sub);
  return names;
}

// Copies what a command writes to standard error, so that a JSON error object
// can carry the same messages.
class TeeBuffer : public std::streambuf {
 public:
  // Keeps a pointer and a reference, so the target buffer and the copy must both outlive this
  // object.
  TeeBuffer(std::streambuf* target, std::string& copy) : target_(target), copy_(copy) {}

 protected:
  // No buffer area is ever set, so each single character arrives here and goes on to the target at
  // once. The returned value is the target's, which lets a failed write show up as an error of the
  // stream.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    copy_ += static_cast<char>(c);
    return target_->sputc(static_cast<char>(c));
  }
  // Blocks of text take this way instead of one overflow call per character. The copy gets the
  // whole block even when the target accepts less.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    copy_.append(s, static_cast<size_t>(n));
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string& copy_;
};

// Builds the error object from messages as they were printed. "tarnwickctl: a" and "tarnwickctl:
// b" on two lines become the list a, b with a as the main message; with no line at all the status
// word takes its place.
std::string ErrorJson(const std::string& command, const std::string& messages, int status) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = kSchemaVersion;
  doc["command"] = command;
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  std::istringstream in(messages);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "tarnwickctl: ";
    // The program's name is meant for the terminal, so it is cut from the start of each line;
    // blank lines are left out.
    if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    if (!line.empty()) lines.push_back(line);
  }
  doc["error"] = {
      {"message", lines.empty() ? std::string(StatusWord(status)) : lines[0].get<std::string>()},
      {"messages", lines},
      {"status", StatusWord(status)},
      {"exitStatus", status}};
  doc["exitStatus"] = status;
  // Messages can hold host bytes that are not UTF-8. The replace handler swaps these for a
  // substitute character, where the default handler would throw and lose the document.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Declared ahead because RunCtl calls it; the body follows at the end.
int RunCommand(CtlSession& session, const Options& o, const std::string& command, std::ostream& out,
               std::ostream& err);

}  // namespace

// Works in stages: define the options, look through the raw arguments for unknown options and
// commands so that a suggestion can be given, let CLI11 parse, then run the command and complete
// its status and output. Returns before the last stage are help, version or usage errors, and none
// of them opens the BBS.
int RunCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           platform::Env& host) {
  // Must live as long as app, which writes into its fields while parsing.
  Options o;
  CLI::App app(kDescription, "tarnwickctl");
  app.set_version_flag("--version", std::string("tarnwickctl ") + TARNWICK_VERSION,
                       "Print the version and exit");
  app.add_option("--bbs", o.bbsDir, "The BBS folder (where CONFIG.SL2 is)")->type_name("DIR");
  app.add_flag("--json", o.json, "Write the result, or the error, as one JSON document");
  app.add_flag("-q,--quiet", o.quiet, "Nothing on success; the findings on failure");
  app.add_option("--timeout", o.timeout,
                 "Wait at most SECONDS in all for other processes' locks (default: the\n"
                 "46 attempts, about 22 seconds per lock)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  // Exactly one command is required, so the loops over the parsed subcommands further down find at
  // most one.
  app.require_subcommand(1);
  // The options above may also follow the command: tarnwickctl check --json.
  app.fallthrough();

  // A CLI11 subcommand copies the fallthrough setting from its parent when it is created, so the
  // setting has to come before this first one.
  CLI::App* check = app.add_subcommand("check", "Check USER.SL2 and ALIAS.SL2 (read only)");
  check->footer(
      "Files: the header, the tree, the free list and the records on neither, both\n"
      "files read as of one moment (while holding their header locks on a multinode\n"
      "BBS). Relations: what X-Ref's four passes would find and repair, or why they\n"
      "could not, judged on a scratch copy of those same bytes (nothing is written).\n"
      "Refusals acknowledged in XREF.ACK are listed but do not raise the status.");
  // The cast keeps the help text at whole seconds, as to_string on a double would print six
  // decimals.
  const std::string settleHelp =
      "Seconds a finding another node's update could explain must stay unchanged to count "
      "(default " +
      std::to_string(static_cast<int>(kDefaultSettleSeconds)) + ")";
  check->add_option("--settle", o.settle, settleHelp)
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0));

  CLI::App* list = app.add_subcommand("list", "List every alias with its owner in alias order");
  // RunCommand looks the format up with at(), which throws for an unknown key. This check is what
  // keeps such a value from getting that far.
  list->add_option("--format", o.format, "Output format: text, csv or json")
      ->check(CLI::IsMember({"text", "csv", "json"}));

  CLI::App* find = app.add_subcommand("find", "The user holding NAME as real name or alias");
  find->add_option("NAME", o.name, "Real name or alias")->required()->type_name("");

  CLI::App* backup = app.add_subcommand("backup", "Copy the BBS files into a new folder in DIR");
  backup->footer(
      "Copies USER.SL2 and ALIAS.SL2 while holding both header locks, then CONFIG.SL2,\n"
      "NODES.SL2 and XREF.LOG, into a new folder DIR/tarnwick-YYYYMMDD-HHMMSS (local\n"
      "time; DIR must exist), and checks the copy. Never overwrites anything.\n"
      "Problems repair can mend are listed but leave the status 0: the copy is\n"
      "faithful.");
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
      "XREF.LOG in the BBS folder.");
  repair->add_flag("--dry-run", o.dryRun, "Only report what would be repaired");
  repair->add_flag("--rebuild", o.rebuild, "Rebuild a damaged tree or free list first");
  repair->add_option("--settle", o.settle, settleHelp)
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0));

  CLI::App* add = app.add_subcommand("add", "Give USER the alias ALIAS, as Add does");
  add->add_option("USER", o.user, "The user's real name")->required()->type_name("");
  add->add_option("ALIAS", o.alias, "The new alias")->required()->type_name("");
  add->add_flag("--dry-run", o.dryRun, "Only say what would happen");
  CLI::App* change = app.add_subcommand("change", "Change USER's alias to ALIAS, as Change does");
  change->add_option("USER", o.user, "The user's real name")->required()->type_name("");
  change->add_option("ALIAS", o.alias, "The new alias")->required()->type_name("");
  change->add_flag("--dry-run", o.dryRun, "Only say what would happen");
  CLI::App* remove = app.add_subcommand("delete", "Delete ALIAS, as Delete does after its Y");
  remove->add_option("ALIAS", o.alias, "The alias")->required()->type_name("");
  remove->add_flag("--dry-run", o.dryRun, "Only say what would happen");
  CLI::App* import = app.add_subcommand("import", "Alias changes from a CSV file, one per line");
  import->footer(
      "Each line is add,USER,ALIAS or change,USER,ALIAS or delete,,ALIAS (quoted as\n"
      "list writes its CSV; a first line action,user,alias is skipped), run in turn\n"
      "as its own operation, one line of outcome each.");
  import->add_option("FILE", o.importFile, "The CSV file")->required()->type_name("");
  import->add_flag("--dry-run", o.dryRun, "Only say what would happen");

  CLI::App* acknowledge = app.add_subcommand(
      "acknowledge", "Accept the refusals check now finds, so they no longer raise its status");
  // Whichever of the two words is typed, get_name later returns "acknowledge", so the command is
  // compared under one name only.
  acknowledge->alias("ack");
  acknowledge->footer(
      "Writes every refusal the relations check finds now to XREF.ACK beside\n"
      "CONFIG.SL2 (replacing what it held); check and repair then list them as\n"
      "acknowledged and leave status 2 out for them.");
  acknowledge->add_flag("--clear", o.clear, "Remove every acknowledgement");

  // Runs after the last add_subcommand so that the common closing lines reach every command, below
  // its own footer where it has one.
  for (CLI::App* sub : app.get_subcommands({})) {
    std::string footer = sub->get_footer();
    sub->footer((footer.empty() ? "" : footer + "\n") +
                "Every command also takes --bbs DIR, --json, -q and --timeout SECONDS\n"
                "(tarnwickctl --help).");
  }

  const bool wantsJson = HasArgument(argc, argv, "--json");
  std::string usageErrors;
  // The single way out for a bad command line. The message goes to standard error, and with --json
  // also into an error object whose command is empty, because none has been accepted.
  auto usage = [&](const std::string& message) {
    err << "tarnwickctl: " << message << "\n";
    usageErrors += "tarnwickctl: " + message + "\n";
    if (wantsJson) out << ErrorJson("", usageErrors, kExitUsage) << std::flush;
    return kExitUsage;
  };

  // An option nobody knows, wherever it stands: name it and the nearest one.
  const std::vector<std::string> known = OptionNames(app);
  // The list of known names covers all commands together, so an option given to the wrong command
  // passes here and is refused by the parser instead.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    // Compares only what stands before an equals sign: "--timeuot=5" is looked up as "--timeuot",
    // which is two edits from "--timeout", and that is suggested.
    std::string name = arg.substr(0, arg.find('='));
    // Plain words and a lone dash are no options and are passed over.
    if (name.size() < 2 || name[0] != '-') continue;
    if (TakesValue(name)) ++i;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string nearest = Nearest(name, known);
    return usage("unknown option '" + name + "'" +
                 (nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?"));
  }

  int at = 0;
  const std::string word = CommandWord(argc, argv, &at);
  // help is not a subcommand, so it has to be answered before the test for unknown commands would
  // refuse it.
  if (word == "help") {
    std::string topic = at + 1 < argc ? argv[at + 1] : "";
    if (topic == "ack") topic = "acknowledge";
    // Only a listed command is looked up, as get_subcommand throws on a name it does not know.
    // Another topic, or none, gets the general help.
    if (!topic.empty() && std::find(kCommands.begin(), kCommands.end(), topic) != kCommands.end()) {
      out << app.get_subcommand(topic)->help();
    } else {
      out << app.help();
    }
    return kExitOk;
  }
  // With one of these present a missing command is no mistake: the parser raises the help or
  // version request, which is caught below.
  bool asksHelp = HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h") ||
                  HasArgument(argc, argv, "--version");
  if (word.empty() && !asksHelp) {
    return usage(
        "no command given; one of check, list, find, backup, repair, add, change, "
        "delete, import, acknowledge (tarnwickctl --help)");
  }
  if (!word.empty() && word != "ack" &&
      std::find(kCommands.begin(), kCommands.end(), word) == kCommands.end()) {
    std::string nearest = Nearest(word, kCommands);
    return usage("unknown command '" + word + "'" +
                 (nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?"));
  }

  try {
    // The handlers depend on their order. The help and version requests derive from ParseError in
    // CLI11, so a ParseError handler placed first would report them as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the command named, else the program's.
    const CLI::App* named = nullptr;
    for (const CLI::App* sub : app.get_subcommands()) named = sub;
    out << (named != nullptr ? named->help() : app.help());
    return kExitOk;
  } catch (const CLI::CallForVersion&) {
    out << "tarnwickctl " << TARNWICK_VERSION << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    return usage(message);
  }

  std::string command;
  for (const CLI::App* sub : app.get_subcommands()) command = sub->get_name();
  // For list, --json and --format json mean the same, and these two lines bring both fields into
  // agreement. With "list --json --format csv" the first sets the format to json, so JSON wins;
  // with "--format json" alone the second switches on the JSON handling below.
  if (command == "list" && o.json) o.format = "json";
  if (command == "list") o.json = o.format == "json";

  // What the command writes to standard output is held back for -q (dropped on
  // success) and --json (replaced by the error object when nothing was written).
  std::ostringstream held;
  // Otherwise the command writes directly to out, so its lines appear while it works.
  const bool hold = o.quiet || o.json;
  std::string errCopy;
  TeeBuffer tee(err.rdbuf(), errCopy);
  std::ostream errTee(&tee);

  // The host, watched for the waits on other processes' locks.
  WaitWatch watch(&host, o.quiet ? nullptr : &err,
                  o.timeout < 0 ? -1 : static_cast<int64_t>(o.timeout * 1000), &out);
  // The lower layers' messages reach standard error at once, and their fatal
  // conditions come back here instead of ending the process mid-command.
  int status = kExitOk;
  {
    // The session is given the watch in place of the plain host, and the copying stream for its
    // messages. It ends with this block, before the output is completed.
    CtlSession session(watch, errTee);
    // Hands the watch a pointer into the session, so it can only follow the session's
    // construction.
    watch.CutWaitsOf(&session.Bbs().Engine.WaitMethod);
    status = RunCommand(session, o, command, hold ? held : out, errTee);
    std::string failure;
    // The text goes through errTee so that it also reaches the JSON error object written below.
    if (TakePendingFailure(session, failure)) {
      errTee << "tarnwickctl: stopped: " << failure << "\n";
      status |= kExitDamaged;
    }
  }
  // A time-out changes the status only of a command that failed in some way; one that succeeded
  // all the same keeps 0.
  if (watch.TimedOut() && status != kExitOk) status |= kExitBusy;

  // A command that has written its own document, even one reporting problems, keeps it, so that
  // standard output never gets a second JSON object here.
  if (o.json && status != kExitOk && held.str().empty()) {
    held << ErrorJson(command, errCopy, status);
  }
  // With -q success drops the text, JSON included, and failure writes it. Without -q held JSON is
  // written either way. Text that was not held is on out already.
  if (hold && !(o.quiet && status == kExitOk)) out << held.str();
  // The stream may still hold bytes in its buffer, and a full disk or closed pipe may show only
  // when they are sent, so the flush must come before the test.
  out.flush();
  if (!out) {
    err << "tarnwickctl: standard output cannot be written (" << platform::ErrnoText(errno)
        << ")\n";
    status |= kExitSetup;
  }
  return status;
}

int RunOnStandardStreams(int argc, const char* const* argv, platform::Env& host) {
  std::ostream& out = platform::StandardOutput();
  std::ostream& err = platform::StandardError();
  // This is the status returned when RunCtl throws, since the assignment in the try block then
  // never happens.
  int status = kExitSetup;
  // Memory that runs out anywhere (a file's image, a table of names) ends the
  // command with a message, never an abort.
  try {
    status = RunCtl(argc, argv, out, err, host);
  } catch (const std::bad_alloc&) {
    err << "tarnwickctl: not enough memory to finish the command; it stopped there\n";
  } catch (const std::exception& e) {
    err << "tarnwickctl: the command stopped: " << e.what() << "\n";
  } catch (...) {
    err << "tarnwickctl: the command stopped\n";
  }
  out.flush();
  return status;
}

namespace {

// Prepares the alias requests, opens the BBS, hands over to the one command and closes the BBS
// again. A branch that returned early after OpenBbs would have to call CloseBbs itself.
int RunCommand(CtlSession& session, const Options& o, const std::string& command, std::ostream& out,
               std::ostream& err) {
  // The import file is read before the BBS is opened: a file that is not there
  // is the caller's mistake, whatever the BBS holds.
  std::vector<AliasRequest> requests;
  if (command == "import") {
    std::string message;
    if (!ReadImportFile(o.importFile, requests, message)) {
      err << "tarnwickctl: " << message << "\n";
      return kExitSetup;
    }
  } else if (command == "add" || command == "change" || command == "delete") {
    AliasRequest request;
    request.verb = command == "add"      ? AliasVerb::Add
                   : command == "change" ? AliasVerb::Change
                                         : AliasVerb::Delete;
    // delete has no USER argument, so its request carries an empty user.
    request.user = o.user;
    request.alias = o.alias;
    requests.push_back(request);
  }

  BbsPaths paths;
  std::string message;
  if (!OpenBbs(session, o.bbsDir, paths, message)) {
    err << "tarnwickctl: " << message << "\n";
    // Closing follows a failed opening as well as a finished command.
    CloseBbs(session);
    return kExitSetup;
  }
  Speech speech;
  speech.json = o.json;
  // Progress is meant for somebody watching, so it stays off for -q and when standard error goes
  // to a file or pipe.
  if (!o.quiet && platform::StandardErrorIsTerminal()) speech.progress = &err;
  int status = kExitOk;
  if (command == "check") {
    status = CheckCommand(paths, speech, out, err, o.settle);
  } else if (command == "list") {
    static const std::map<std::string, ListFormat> kFormats = {
        {"text", ListFormat::Text}, {"csv", ListFormat::Csv}, {"json", ListFormat::Json}};
    status = ListCommand(paths, kFormats.at(o.format), out, err);
  } else if (command == "find") {
    status = FindCommand(paths, o.name, speech, out, err);
  } else if (command == "backup") {
    status = BackupCommand(paths, o.backupDir, speech, out, err);
  } else if (command == "repair") {
    status = RepairCommand(paths, o.dryRun, o.rebuild, speech, out, err, o.settle);
  } else if (command == "acknowledge") {
    status = AcknowledgeCommand(paths, o.clear, speech, out, err);
  } else {
    // add, change, delete and import all end here as a list of requests. The command's name goes
    // along because the JSON document starts with it.
    status = AliasCommand(paths, command, requests, o.dryRun, speech, out, err);
  }
  CloseBbs(session);
  return status;
}

}  // namespace

}  // namespace ctl
