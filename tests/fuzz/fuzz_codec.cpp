// libFuzzer entry for the CFP codec (scripts/fuzz.sh builds and runs it).
#include "codec_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzCodecOne(data, size); }
