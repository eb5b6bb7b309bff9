// The alias changes of tarnwickctl (add, change, delete, import) through the BBS
// layer's operations, with the refusals of the screen's Add, Change and Delete,
// on the BBS's files or, for a dry run, on a copy of them in memory.
#include <algorithm>
#include <array>
#include <utility>

#include "bbs/alias_ops.h"
#include "bbs/dates.h"
#include "bbs/user_files.h"
#include "ctl/access.h"
#include "ctl/status.h"
#include "datafile/report.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/mem_env.h"
#include "xref/engine.h"

namespace ctl {

namespace {

// Letters upper-cased as the screen's fields upper-case them as they are typed.
Text UpperAscii(Text text) {
  for (int i = 0; i < text.Length(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<uint8_t>(text[i] - 'a' + 'A');
  }
  return text;
}

// The forms a name given on the command line is looked for in, as find takes it:
// as given and as code page 437 (from UTF-8), each exactly and then upper-cased.
// trim: the screen trims the names of Add and Change, not Delete's alias.
std::vector<Text> NameForms(const std::string& given, bool trim) {
  std::vector<Text> forms;
  for (const std::string& form : {given, platform::Utf8ToCp437(given)}) {
    for (Text text : {Text(form), UpperAscii(Text(form))}) {
      if (trim) bbs::TrimSpaces(text);
      if (std::find(forms.begin(), forms.end(), text) == forms.end()) forms.push_back(text);
    }
  }
  return forms;
}

// The alias to store: code page 437, upper-cased and trimmed as typed.
Text NewAlias(const std::string& given) {
  Text alias = UpperAscii(Text(platform::Utf8ToCp437(given)));
  bbs::TrimSpaces(alias);
  return alias;
}

bool FindUserByForms(bbs::Installation& installation, const std::string& given,
                     bbs::UserRecord& user, datafile::RecordNumber& n) {
  for (const Text& form : NameForms(given, true)) {
    // A failure stays pending for RunCtl to report; no form is found after it.
    if (!bbs::FindUser(installation, form, user, n).IsOk()) return false;
    if (n != 0) return true;
  }
  return false;
}

struct OutcomeWords {
  bbs::AliasOutcome outcome;
  const char* word;
  const char* reason;
  int status;
};

constexpr std::array<OutcomeWords, 10> kOutcomes = {{
    {bbs::AliasOutcome::Added, "added", "", kExitOk},
    {bbs::AliasOutcome::Changed, "changed", "", kExitOk},
    {bbs::AliasOutcome::Deleted, "deleted", "", kExitOk},
    {bbs::AliasOutcome::AliasTaken, "alias-taken", "the alias belongs to somebody else", kExitLeft},
    {bbs::AliasOutcome::IsRealName, "is-real-name", "the alias is the real name of a user",
     kExitLeft},
    {bbs::AliasOutcome::LockRefused, "lock-refused",
     "another process kept ALIAS.SL2 locked; nothing changed", kExitBusy},
    {bbs::AliasOutcome::UserGone, "user-gone",
     "the user's record changed meanwhile; nothing is left changed", kExitLeft},
    {bbs::AliasOutcome::AliasGone, "alias-gone", "the alias record changed meanwhile", kExitLeft},
    {bbs::AliasOutcome::NoAlias, "no-such-alias", "the alias does not exist", kExitLeft},
    {bbs::AliasOutcome::Failed, "failed", "a read or write failed; see above", kExitDamaged},
}};

void Refuse(AliasResult& result, const char* outcome, const std::string& reason) {
  result.outcome = outcome;
  result.reason = reason;
  result.status = kExitLeft;
}

void Take(bbs::Installation& installation, AliasResult& result, bbs::AliasOutcome outcome,
          bbs::AliasOutcome success) {
  for (const OutcomeWords& w : kOutcomes) {
    if (w.outcome != outcome) continue;
    result.outcome = w.word;
    result.reason = w.reason;
    result.status = w.status;
  }
  result.done = outcome == success;
  // A read or write that failed stays pending for RunCtl to report.
  if (datafile::Failed(installation.Engine) && !result.done) result.status = kExitDamaged;
}

// True when an alias record other than record own holds alias (own 0: any), as
// the screen's Add and Change test it.
bool BelongsToOther(bbs::Installation& installation, const Text& alias,
                    datafile::RecordNumber own) {
  bbs::AliasRecord found;  // the shared buffers keep their contents
  datafile::RecordNumber n = 0;
  // A failure stays pending for RunCtl to report, and gives no record.
  if (!bbs::FindAlias(installation, alias, found, n).IsOk()) return false;
  return n != 0 && n != own;
}

AliasResult RunOne(bbs::Installation& installation, const AliasRequest& request) {
  AliasResult result;
  result.verb = request.verb;
  if (!request.refusal.empty()) {
    result.alias = Text(request.alias);
    Refuse(result, "bad-line", request.refusal);
    return result;
  }
  bbs::CommandRecords& shared = installation.Records;
  if (request.verb == AliasVerb::Delete) {
    result.alias = Text(platform::Utf8ToCp437(request.alias));
    for (const Text& form : NameForms(request.alias, false)) {
      // A failure stays pending for RunCtl to report; the number is then 0.
      if (!bbs::FindAlias(installation, form, shared.SharedAlias, shared.SharedAliasNumber)
               .IsOk()) {
        break;
      }
      if (shared.SharedAliasNumber == 0) continue;
      result.alias = form;
      break;
    }
    if (shared.SharedAliasNumber == 0) {
      Refuse(result, "no-such-alias", "the alias specified does not exist");
      return result;
    }
    result.aliasRecord = shared.SharedAliasNumber;
    result.user = shared.SharedAlias.RealName();
    Take(installation, result,
         bbs::DeleteUserAlias(installation, result.alias, shared.SharedAlias, shared.SharedUser,
                              shared.SharedUserNumber),
         bbs::AliasOutcome::Deleted);
    result.userRecord = shared.SharedUserNumber;
    return result;
  }

  result.user = Text(platform::Utf8ToCp437(request.user));
  result.alias = NewAlias(request.alias);
  if (result.alias.Empty()) {
    Refuse(result, "empty-alias", "the alias is empty");
    return result;
  }
  if (result.alias.Length() > bbs::NameLength) {
    Refuse(result, "alias-too-long",
           "the alias is longer than " + std::to_string(bbs::NameLength) + " characters");
    return result;
  }
  if (!FindUserByForms(installation, request.user, shared.SharedUser, shared.SharedUserNumber)) {
    Refuse(result, "no-such-user", "this user does not exist");
    return result;
  }
  result.user = shared.SharedUser.RealName();
  result.userRecord = shared.SharedUserNumber;
  // A failure stays pending for RunCtl to report; the number is then 0 and
  // every operation after it fails at once.
  static_cast<void>(bbs::FindAlias(installation, shared.SharedUser.AliasName(), shared.SharedAlias,
                                   shared.SharedAliasNumber));
  if (request.verb == AliasVerb::Add) {
    if (shared.SharedAliasNumber != 0) {
      result.oldAlias = shared.SharedAlias.AliasName();
      Refuse(result, "has-alias", "this user has an alias already; use change to update it");
      return result;
    }
    if (BelongsToOther(installation, result.alias, 0)) {
      Refuse(result, "alias-taken", "the alias belongs to somebody else");
      return result;
    }
    Take(installation, result,
         bbs::AddUserAlias(installation, shared.SharedUserNumber, shared.SharedUser, result.user,
                           result.alias, shared.SharedAlias, shared.SharedAliasNumber),
         bbs::AliasOutcome::Added);
    result.aliasRecord = shared.SharedAliasNumber;
    return result;
  }
  if (shared.SharedAliasNumber == 0) {
    Refuse(result, "no-alias", "this user has no alias; use add to create one");
    return result;
  }
  result.oldAlias = shared.SharedAlias.AliasName();
  if (BelongsToOther(installation, result.alias, shared.SharedAliasNumber)) {
    Refuse(result, "alias-taken", "the alias belongs to somebody else");
    return result;
  }
  Take(installation, result,
       bbs::ChangeUserAlias(installation, shared.SharedUserNumber, shared.SharedUser, result.user,
                            shared.SharedAliasNumber, shared.SharedAlias, result.alias),
       bbs::AliasOutcome::Changed);
  result.aliasRecord = shared.SharedAliasNumber;
  return result;
}

void RunAll(bbs::Installation& installation, const std::vector<AliasRequest>& requests,
            std::vector<AliasResult>& results) {
  for (const AliasRequest& request : requests) {
    results.push_back(RunOne(installation, request));
    // After a read or write failure nothing more is tried.
    if (datafile::Failed(installation.Engine)) break;
  }
}

}  // namespace

bool RunAliasRequests(const BbsPaths& paths, const std::vector<AliasRequest>& requests, bool dryRun,
                      std::vector<AliasResult>& results, std::string& message, int& status) {
  results.clear();
  // The operations walk the trees link by link: a damaged tree is refused first,
  // as find refuses it. Only a dry run works on images of the files.
  std::vector<platform::ByteImage> images;
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, dryRun ? &images : nullptr);
  const char* names[2] = {"USER.SL2", "ALIAS.SL2"};
  for (size_t i = 0; i < 2; ++i) {
    const datafile::FileCheck& c = checks[i];
    if (c.Clean() || c.AllocationOnly()) continue;
    status = FileStatus(c);
    message = std::string(names[i]) + (c.readable ? " is damaged" : " cannot be read") +
              (c.findings.empty() ? std::string() : ": " + c.findings.front().text) +
              "; nothing changed. Run tarnwickctl check";
    return false;
  }
  if (!dryRun) {
    if (!OpenBothFiles(paths, paths.users, paths.aliases, message)) {
      status = kExitSetup;
      return false;
    }
    RunAll(*paths.installation, requests, results);
    return true;
  }
  // The copy lives in memory only, an installation of its own, as the
  // relations' dry run keeps its own.
  platform::MemEnv memory(&paths.installation->Host());
  // Moved, not copied: the dry run holds the two files once.
  if (!memory.PutFile(names[0], std::move(images[0])) ||
      !memory.PutFile(names[1], std::move(images[1]))) {
    message = "not enough memory for a copy of the files; nothing judged";
    status = kExitSetup;
    return false;
  }
  bbs::Installation scratch(memory, paths.installation->Output());
  scratch.Engine.MultinodeLocking = paths.installation->Engine.MultinodeLocking;
  BbsPaths copy = paths;
  copy.installation = &scratch;
  bool opened = OpenBothFiles(copy, Text(names[0]), Text(names[1]), message);
  if (opened) RunAll(scratch, requests, results);
  if (scratch.Files.UserFile.isOpen || scratch.Files.AliasFile.isOpen) {
    bbs::CloseUserFiles(scratch);
  }
  if (!opened) status = kExitSetup;
  return opened;
}

}  // namespace ctl
