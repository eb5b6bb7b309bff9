// X-Ref: four passes over the user and alias files that find and repair every
// inconsistency between them, reporting their progress to an observer; the
// command's panel of counters and progress gauges is one.
#pragma once

#include <cstdint>

namespace xref {

struct Gauge {
  int32_t position = 0;
  double percentage = 0;
  int16_t cell = 0;
};

struct XrefState {
  int32_t ProblemsFound = 0;
  int32_t ProblemsFixed = 0;
  Gauge CurrentGauge;
  Gauge OverallGauge;
  // Record counts taken once before the first pass; records appended later are
  // not visited. overallTotal = 2 x userCount + 2 x aliasCount.
  int32_t userCount = 0;
  int32_t aliasCount = 0;
  int32_t overallTotal = 0;
  // Record reads of pass 3 (its gathering read and the re-reads of candidates),
  // for tests and the benchmark.
  int64_t pass3Reads = 0;
};
// The counters and gauges of the last run (for tests).
XrefState& Xref();

// Rows of the two gauges on the panel.
constexpr uint8_t kCurrentGaugeRow = 15;
constexpr uint8_t kOverallGaugeRow = 17;

// percentage := floor(position / total x 100) (0 when total is not positive,
// kept within 0..100); cell := percentage x 0.4 rounded, at most 39; a block at
// (22 + cell, row) and the percentage at (64, row).
void UpdateGauge(Gauge& gauge, uint8_t row, int32_t total);

// The whole command: panel, passes 1 to 4, closing screen and key (LastKey).
void CrossReferenceCommand();

// What the checks report while they run; the panel draws it. Every call has an
// empty default, so an observer takes only what it shows.
struct XrefObserver {
  virtual ~XrefObserver() = default;
  // Pass 1 to 4 starts over count records of its file.
  virtual void PassBegins(int /*pass*/, int32_t /*count*/) {}
  // Record i of count has been read (into the checks' own buffer) and is about
  // to be checked; ProblemsFound and ProblemsFixed count what came before it.
  virtual void Progress(int /*pass*/, int32_t /*i*/, int32_t /*count*/) {}
  // Every record of the pass has been checked.
  virtual void PassEnds(int /*pass*/) {}
};

// ---- The steps of the command, for tests.
// Takes the record counts, resets the counters and gauges and draws the panel.
void BeginRun();
// Runs pass 1 to 4 over the counts BeginRun took: title, record steps and checks,
// the current gauge closed at 100 %.
void RunPass(int pass);
// The same checks and repairs, reporting to observer instead of the panel.
void RunPass(int pass, XrefObserver& observer);
// Closes the overall gauge, shows the totals and the key prompt, reads the key.
void EndRun();

}  // namespace xref
