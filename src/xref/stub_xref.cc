// Placeholder body until X-Ref lands: the command returns at once.
#include "xref/xref.h"

namespace xref {
XrefState& Xref() {
  static XrefState state;
  return state;
}
void UpdateGauge(Gauge&, uint8_t, int32_t) {}
void CrossReferenceCommand() {}
}  // namespace xref
