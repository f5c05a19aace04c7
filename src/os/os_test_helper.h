// What only tests reach in the operating-system seam: the table itself, to replace entries in or
// the whole of, and the way back to the real calls. The program includes os.h alone.
#pragma once

#include "os/os.h"

namespace os {

// The table the program calls through.
Calls& CallsForTests();
// The real calls of the system.
const Calls& RealCalls();
// Puts every real call back.
void ResetCalls();

}  // namespace os
