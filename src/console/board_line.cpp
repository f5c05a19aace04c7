// BoardLine: the caller's socket lent by the board that runs the form as a door (a DOOR32.SYS of
// comm type 2). The conversation on it is the TelnetLine's; only the end is the board's line's own.
#include "console/telnet_line.h"

namespace console {

namespace {

// The call on a lent socket ends as on a socket of the form's own.
void EndLentSocket() { EndOwnedSocket(); }

}  // namespace

constinit const Line BoardLine = TelnetLineEndingWith(EndLentSocket);

}  // namespace console
