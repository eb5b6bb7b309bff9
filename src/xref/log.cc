// XREF.LOG lines: the shared text of a problem, the date and time from the Env,
// and appending through the platform's append-open, so a log that cannot be
// written is reported to the caller and never stops a run.
#include "xref/log.h"

#include <algorithm>
#include <cstdio>

#include "bbs/records.h"
#include "platform/dos.h"

namespace xref {

namespace {

// A damaged length byte can claim more than a name holds; names are compared on
// at most their 25 characters, and no more are shown.
std::string Quoted(const platform::Text& name) {
  std::string out = "\"";
  for (int i = 0; i < std::min<int>(name.Length(), bbs::NameLength); ++i) {
    uint8_t c = name[i];
    if (c < 32 || c > 126 || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ProblemLine(const Problem& p, bool dryRun) {
  std::string line = "pass ";
  line += std::to_string(p.pass) + " user " + Quoted(platform::Text(p.userName)) + " #" +
          std::to_string(p.userRecord) + " alias " + Quoted(platform::Text(p.aliasName)) + " #" +
          std::to_string(p.aliasRecord);
  if (p.repaired) return line + (dryRun ? " would repair (" : " repaired (") + p.repair + ")";
  return line + (dryRun ? " cannot repair (" : " refused (") + p.repair + ": " + p.reason + ")";
}

bool XrefLog::Open(const platform::Text& bbsDir) {
  Close();
  error_ = 0;
  lines_ = 0;
  path_ = bbsDir;
  path_.Append(platform::Text("XREF.LOG"));
  named_ = true;
  return true;
}

void XrefLog::Write(const Problem& problem) {
  WriteLine(ProblemLine(problem));
}

void XrefLog::WriteLine(const std::string& text) {
  if (!named_ || error_ != 0) return;
  if (handle_ == platform::kNoHandle) {
    error_ = platform::DosOpenAppend(host_, path_, &handle_);
    if (error_ != platform::DosOk) {
      handle_ = platform::kNoHandle;
      return;
    }
    Put("X-Ref run begins");
  }
  Put(text);
  ++lines_;
}

void XrefLog::Put(const std::string& text) {
  if (error_ != 0) return;
  platform::DosDate date = host_.GetDate();
  platform::DosTime time = host_.GetTime();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", date.year, date.month,
                date.day, time.hour, time.minute, time.second);
  std::string line = stamp + text + "\r\n";
  // A line longer than one transfer is written in pieces; names are short, so
  // this is one write in practice.
  for (size_t done = 0; done < line.size() && error_ == 0;) {
    uint16_t piece = static_cast<uint16_t>(std::min<size_t>(line.size() - done, 32768));
    uint16_t written = 0;
    error_ = platform::DosWrite(host_, handle_, line.data() + done, piece, &written);
    if (error_ == 0 && written == 0) error_ = platform::DosDiskFull;
    done += written;
  }
}

void XrefLog::Close() {
  named_ = false;
  if (handle_ == platform::kNoHandle) return;
  Put("X-Ref run ends: " + std::to_string(lines_) + (lines_ == 1 ? " line" : " lines"));
  uint16_t closed = platform::DosClose(host_, handle_);
  if (error_ == 0) error_ = closed;
  handle_ = platform::kNoHandle;
}

}  // namespace xref
