// Fuzz target of ALIAS.SL2: the input bytes as the alias file of a scratch BBS
// whose user file is a small healthy sample, worked through the BBS layer. A
// damaged file must be reported, never crash, and nothing may be written after.
#include <cstddef>
#include <cstdint>

#include "data_files_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return datafuzz::Run(datafuzz::FuzzedFile::Alias, data, size);
}
