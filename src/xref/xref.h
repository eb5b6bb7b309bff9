// X-Ref: four passes over the user and alias files that find and repair every
// inconsistency between them, with a panel of counters and progress gauges.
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
};
// The counters and gauges of the last run (for tests).
XrefState& Xref();

void UpdateGauge(Gauge& gauge, uint8_t row, int32_t total);
void CrossReferenceCommand();

}  // namespace xref
