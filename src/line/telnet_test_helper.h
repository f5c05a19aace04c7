// What only tests reach in the telnet conversation: its end, so the next StartTelnet begins anew.
#pragma once

#include "line/telnet.h"

namespace line {

// Frees libtelnet's state and forgets the caller.
void EndTelnetForTests();

}  // namespace line
