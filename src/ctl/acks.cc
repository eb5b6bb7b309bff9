// XREF.ACK, the acknowledged refusals (see acks.h). Plain ASCII lines ending in
// CR LF like XREF.LOG; lines that are not keys (blank, edited by hand) are kept
// as they are and simply match no problem.
#include "ctl/acks.h"

#include <algorithm>

#include "platform/dos.h"
#include "platform/host_text.h"
#include "xref/log.h"

namespace ctl {

namespace {

// Reduces a problem to a text key without its record numbers, and moves sets of such keys between
// memory and one file in the BBS folder. Loading and saving share the path and the format of one
// key per line. No state is kept between calls: the caller owns the set, and as saving writes the
// whole of it, keys to be retained must be loaded into it first.
constexpr const char* kAckFile = "XREF.ACK";

platform::Text AckPath(const platform::Text& bbsDir) {
  platform::Text path = bbsDir;
  // No separator is put between the two, so bbsDir must already end in one.
  path.Append(platform::Text(kAckFile));
  return path;
}

}  // namespace

std::string ProblemKey(const xref::Problem& problem) {
  // The line names the record after each closing quote; names cannot hold a bare
  // quote (it is written \x22), so " #n" after a quote is always a record number.
  std::string line = xref::ProblemLine(problem, true);
  std::string key;
  int quotes = 0;
  // The fourth quote closes the second name; stopping there drops its number and the outcome.
  for (size_t i = 0; i < line.size() && quotes < 4; ++i) {
    key += line[i];
    if (line[i] != '"') continue;
    ++quotes;
    if (quotes % 2 == 0 && line.compare(i + 1, 2, " #") == 0) {
      // Lands on the '#'; the loop below then stops on the last digit and the for steps past it,
      // so "CAROL" #12 alias becomes "CAROL" alias.
      i += 2;
      while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') ++i;
    }
  }
  return key;
}

bool LoadAcks(platform::Env& env, const platform::Text& bbsDir, std::set<std::string>& keys,
              std::string& message) {
  keys.clear();
  const platform::Text path = AckPath(bbsDir);
  platform::Handle handle = platform::kNoHandle;
  uint16_t code = platform::DosOpen(env, path, &handle);
  // A missing file means nothing is acknowledged yet; keys is already empty.
  if (code == platform::DosFileNotFound) return true;
  std::string bytes;
  char piece[4096];
  uint16_t done = 0;
  while (code == platform::DosOk) {
    code = platform::DosRead(env, handle, piece, sizeof piece, &done);
    if (code != platform::DosOk || done == 0) break;
    bytes.append(piece, done);
  }
  if (handle != platform::kNoHandle) platform::DosClose(env, handle);
  if (code != platform::DosOk) {
    message = platform::HostPathAsFound(env, path.Str()) + " cannot be read (" +
              platform::DosErrorText(code) + ")";
    return false;
  }
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    // A last line without LF still counts: at then passes the size and the loop ends.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) keys.insert(line);
    at = end + 1;
  }
  return true;
}

bool SaveAcks(platform::Env& env, const platform::Text& bbsDir, const std::set<std::string>& keys,
              std::string& message) {
  const platform::Text path = AckPath(bbsDir);
  if (keys.empty()) {
    uint16_t code = platform::DosDelete(env, path);
    // A file already absent is the wanted result too.
    if (code == platform::DosOk || code == platform::DosFileNotFound) return true;
    message = platform::HostPathAsFound(env, path.Str()) + " cannot be removed (" +
              platform::DosErrorText(code) + ")";
    return false;
  }
  std::string bytes;
  for (const std::string& key : keys) bytes += key + "\r\n";
  platform::Handle handle = platform::kNoHandle;
  uint16_t code = platform::DosCreate(env, path, &handle);
  for (size_t done = 0; code == platform::DosOk && done < bytes.size();) {
    // The count must fit 16 bits: 70000 bytes go as 32768, 32768 and 4464.
    uint16_t piece = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 32768));
    uint16_t written = 0;
    code = platform::DosWrite(env, handle, bytes.data() + done, piece, &written);
    // Without this, a write that takes nothing would repeat forever.
    if (code == platform::DosOk && written == 0) code = platform::DosDiskFull;
    done += written;
  }
  if (handle != platform::kNoHandle) {
    uint16_t closed = platform::DosClose(env, handle);
    // A failed close counts as a failed save, but an earlier error keeps its own code.
    if (code == platform::DosOk) code = closed;
  }
  if (code == platform::DosOk) return true;
  message = platform::HostPathAsFound(env, path.Str()) + " cannot be written (" +
            platform::DosErrorText(code) + ")";
  return false;
}

}  // namespace ctl
