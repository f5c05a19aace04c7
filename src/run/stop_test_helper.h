// What only tests, fuzz targets and benchmarks reach in the run's frame: the program itself
// includes stop.h alone.
#pragma once

#include <cstdint>

#include "run/stop.h"

namespace run {

// Formats the 33-byte report line ("Runtime error 106 at 0000:0A5C." CR LF) into `out`.
// Returns its length.
int FormatReport(uint16_t code, Place place, char* out);

// Back to the state before StartRun, signal handling untouched.
void ResetForTests();

}  // namespace run
