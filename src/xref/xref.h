// X-Ref, the full-screen command: the panel of counters and progress gauges that
// watches the engine's four passes (xref/engine.h), the refusal shown for damaged
// files, and the closing screen; every problem also goes to XREF.LOG.
#pragma once

#include <cstdint>

#include "xref/engine.h"

namespace xref {

// Rows of the two gauges on the panel.
constexpr uint8_t kCurrentGaugeRow = 15;
constexpr uint8_t kOverallGaugeRow = 17;

// percentage := floor(position / total x 100) (0 when total is not positive,
// kept within 0..100); cell := percentage x 0.4 rounded, at most 39; a block at
// (22 + cell, row) and the percentage at (64, row).
void UpdateGauge(Gauge& gauge, uint8_t row, int32_t total);

// The whole command: both files checked (a damaged one is shown on the panel and
// nothing is written), then the panel, passes 1 to 4 with XREF.LOG, the closing
// screen and the key (LastKey).
void CrossReferenceCommand(bbs::Installation& installation);
// The same on a run the caller keeps, whose counters then tell what it did.
void CrossReference(XrefRun& run);

// ---- The steps of the command, for tests, on one run of an installation.
// Takes the record counts, resets the counters and gauges and draws the panel.
void BeginRun(XrefRun& run);
// Runs pass 1 to 4 over the counts BeginRun took with the panel as observer.
void RunPass(XrefRun& run, int pass);
// Closes the overall gauge, shows the totals and the key prompt, reads the key.
// logError, when not 0, is the DOS error that kept XREF.LOG from being written;
// row 21 then says so.
void EndRun(XrefRun& run, uint16_t logError = 0);

}  // namespace xref
