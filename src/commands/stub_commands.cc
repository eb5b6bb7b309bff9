// Placeholder bodies until the alias commands land: each returns at once.
#include "commands/commands.h"

namespace commands {
void AddAliasCommand() {}
void ChangeAliasCommand() {}
void DeleteAliasCommand() {}
void AliasListCommand() {}
void SearchCommand() {}
bool AliasBelongsToOther(const Text&, bbs::RecordNumber) { return false; }
}  // namespace commands
