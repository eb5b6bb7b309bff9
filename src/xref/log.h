// XREF.LOG: one line per problem an X-Ref run found, appended to the log in the
// BBS folder (created when missing, never truncated), and the text of a problem
// that the log, the dry run and tarnwickctl repair share.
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
// CR LF, as the BBS's own text files do.
class XrefLog {
 public:
  // The log is written on host, whose clock dates its lines.
  explicit XrefLog(platform::Env& host) : host_(host) {}
  ~XrefLog() { Close(); }
  XrefLog(const XrefLog&) = delete;
  XrefLog& operator=(const XrefLog&) = delete;

  // Opens bbsDir + "XREF.LOG" (bbsDir ends in a separator or is empty) for
  // appending. False, with Error() set, when it cannot be opened.
  bool Open(const platform::Text& bbsDir);
  // "YYYY-MM-DD HH:MM:SS " (the DOS date and time of the Env) and the problem's
  // line. After the first failure nothing more is written; the run goes on.
  void Write(const Problem& problem);
  void Close();
  // The first DOS error of the open or a write; 0 while all went well.
  uint16_t Error() const { return error_; }

 private:
  platform::Env& host_;
  platform::Handle handle_ = platform::kNoHandle;
  uint16_t error_ = 0;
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
