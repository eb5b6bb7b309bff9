// Entry point of tarnwickctl: runs the command line on the standard streams
// (RunOnStandardStreams). The lower layers' fatal conditions come back to RunCtl
// as exit statuses (status.h); no console is started, none is linked. Freed
// large buffers go back to the host at once (platform/memory.h).
#include "ctl/ctl.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  platform::ReturnLargeBuffersWhenFreed();
  return ctl::RunOnStandardStreams(argc, argv);
}
