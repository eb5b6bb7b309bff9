// tarnwickctl import: the requests of a CSV file, one per line, in the columns
// action, user, alias (action add, change or delete; delete's user may be
// empty), quoted as list writes its CSV. A line that cannot be read becomes a
// refused request of its own, so the others still run.
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "platform/host_text.h"

namespace ctl {

bool ReadImportFile(const std::string& path, std::vector<AliasRequest>& requests,
                    std::string& message) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    message = path + " cannot be read (" + platform::ErrnoText(errno) + ")";
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    AliasRequest request;
    bool split = SplitCsvLine(line, fields);
    if (number == 1 && split && fields.size() == 3 && fields[0] == "action") continue;
    const std::string action = split && !fields.empty() ? fields[0] : std::string();
    if (!split) {
      request.refusal = "line " + std::to_string(number) + ": a quote is left open";
    } else if (action == "delete" && (fields.size() == 2 || fields.size() == 3)) {
      request.verb = AliasVerb::Delete;
      request.alias = fields.back();
    } else if ((action == "add" || action == "change") && fields.size() == 3) {
      request.verb = action == "add" ? AliasVerb::Add : AliasVerb::Change;
      request.user = fields[1];
      request.alias = fields[2];
    } else {
      request.refusal = "line " + std::to_string(number) +
                        ": not add,USER,ALIAS, change,USER,ALIAS or delete,,ALIAS";
    }
    if (!request.refusal.empty()) request.alias = line;
    requests.push_back(request);
  }
  if (in.bad()) {
    message = path + " cannot be read to its end";
    return false;
  }
  return true;
}

}  // namespace ctl
