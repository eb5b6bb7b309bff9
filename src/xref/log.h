// XREF.LOG: one line per problem an X-Ref run found (and per allocation repair
// of tarnwickctl repair), between a start and an end line of the run, appended
// to the log in the BBS folder (created when first needed, never truncated), and
// the text of a problem that the log, the dry run and tarnwickctl repair share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/text.h"
#include "xref/engine.h"

namespace xref {

// A problem as one line without date and time, for example
//   pass 1 user "BOB" #2 alias "BOBBY" #7 repaired (add the missing alias record)
//   pass 1 user "CAROL" #3 alias "DAVE" #0 refused (add the missing alias record:
//   the alias is the real name of user #4; give the user another alias)
// (the second one a single line). #0 stands for no record. Name bytes outside
// printable ASCII, the quote and the backslash are written as \xNN. A dry run
// says "would repair" and "cannot repair" instead.
std::string ProblemLine(const Problem& problem, bool dryRun = false);

// The log of one run. Every line is written whole with one write and ends in
// CR LF, as the BBS's own text files do. The file is opened (and created) only
// when the run has something to write; the run's lines then stand between a
// line "X-Ref run begins" and a line "X-Ref run ends: N lines", so runs that
// overlap or stop part-way can be told apart.
class XrefLog {
 public:
  // The log is written on host, whose clock dates its lines.
  explicit XrefLog(platform::Env& host) : host_(host) {}
  ~XrefLog() { Close(); }
  XrefLog(const XrefLog&) = delete;
  XrefLog& operator=(const XrefLog&) = delete;

  // The log is bbsDir + "XREF.LOG" (bbsDir ends in a separator or is empty).
  // Nothing is opened yet; the result is always true.
  bool Open(const platform::Text& bbsDir);
  // "YYYY-MM-DD HH:MM:SS " (the DOS date and time of the Env) and the problem's
  // line. After the first failure nothing more is written; the run goes on.
  void Write(const Problem& problem);
  // The same for a line of the run's own (an allocation repair).
  void WriteLine(const std::string& text);
  // Writes the end line when the run wrote anything, and closes.
  void Close();
  // The first DOS error of the open or a write; 0 while all went well.
  uint16_t Error() const { return error_; }

 private:
  void Put(const std::string& text);

  platform::Env& host_;
  platform::Text path_;
  bool named_ = false;
  platform::Handle handle_ = platform::kNoHandle;
  uint16_t error_ = 0;
  int32_t lines_ = 0;
};

// Passes every problem on to the log as well as to another observer.
class LoggingObserver : public XrefObserver {
 public:
  LoggingObserver(XrefObserver& next, XrefLog& log) : next_(next), log_(log) {}
  void PassBegins(int pass, int32_t count) override { next_.PassBegins(pass, count); }
  void Progress(int pass, int32_t i, int32_t count) override { next_.Progress(pass, i, count); }
  void Found(const Problem& problem) override {
    log_.Write(problem);
    next_.Found(problem);
  }
  void PassEnds(int pass) override { next_.PassEnds(pass); }

 private:
  XrefObserver& next_;
  XrefLog& log_;
};

}  // namespace xref
