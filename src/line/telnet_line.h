// What the BoardLine (board_line.cpp) takes from the TelnetLine (telnet_line.cpp): both carry a
// telnet conversation on a caller's socket, and differ in how the call ends.
#pragma once

#include "line/line.h"

namespace line {

// The end of a call on a socket the form owns: the sending side shut down, the caller read to
// its end (or to the stop's deadline), the socket closed.
void EndOwnedSocket();

}  // namespace line
