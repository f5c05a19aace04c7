// BoardLine: the caller's socket lent by the board that runs the form as a door (a DOOR32.SYS of
// comm type 2). The conversation on it is the TelnetLine's; the call's end is its own.
#include "line/telnet_line.h"

namespace line {

namespace {

// The call on a lent socket ends as on a socket of the form's own.
void EndLentSocket() { EndOwnedSocket(); }

// kind's table with another end. TelnetLine is constant-initialised, so it is complete before
// this copy is made.
Line EndingWith(Line kind, void (*end)()) {
    kind.End = end;
    return kind;
}

}  // namespace

const Line BoardLine = EndingWith(TelnetLine, EndLentSocket);

}  // namespace line
