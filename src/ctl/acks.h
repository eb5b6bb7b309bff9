// Acknowledged refusals: problems X-Ref cannot repair that the operator has seen
// and accepted, kept in XREF.ACK beside CONFIG.SL2, one per line, so that a known
// refusal no longer raises tarnwickctl's status night after night. A problem is
// known by its pass and its two names, not by record numbers, which repairs move.
#pragma once

#include <set>
#include <string>

#include "platform/env.h"
#include "platform/text.h"
#include "xref/engine.h"

namespace ctl {

// The key of a problem: its line without record numbers and outcome, e.g.
//   pass 1 user "CAROL" alias "DAVE"
std::string ProblemKey(const xref::Problem& problem);

// The keys in bbsDir + "XREF.ACK"; none when the file does not exist. False with
// a message when it exists but cannot be read.
bool LoadAcks(platform::Env& env, const platform::Text& bbsDir, std::set<std::string>& keys,
              std::string& message);
// Replaces the file with keys (removes it when keys is empty). False with a
// message on failure; the file is then left as it was or removed.
bool SaveAcks(platform::Env& env, const platform::Text& bbsDir, const std::set<std::string>& keys,
              std::string& message);

}  // namespace ctl
