// How the process takes memory from the host. A program that holds a whole data
// file and then lets it go (tarnwickctl's looks at a BBS) must give the freed
// buffers back, or its peak grows by what the allocator keeps for reuse.
#pragma once

namespace platform {

// Large buffers (a file's image, a table of names, a list of records) are
// mapped on their own and returned to the host when freed, whatever sizes were
// freed before. Call once, at the start of main.
void ReturnLargeBuffersWhenFreed();

}  // namespace platform
