// BoardLine: the caller's socket lent by the board that runs the form as a door (a DOOR32.SYS of
// comm type 2). The conversation on it is the TelnetLine's; the call's end is its own: the call is
// the board's, and goes on once the form has ended.
#include "line/line.h"
#include "line/telnet_line.h"

namespace line {

namespace {

// By the end, what the form had to send went (the stop's restore sends it within the stop's
// bound), so the socket is handed back as it was lent: its status flags as found, and nothing
// else done to it. A shutdown would end the board's call, and a read would take the caller's next
// key from the board's menu. The descriptor is left to the exit: the board holds the socket too,
// so closing this copy would end nothing anyway.
void EndLentSocket() {
    if (TerminalInFd() < 0) return;
    GiveBackFlags();
    DropDescriptors();
}

// A crash's restore: the board goes on writing to the socket, which must block again as it did.
void EmergencyRestoreLentSocket() { GiveBackFlags(); }

// kind's table with another end. TelnetLine is constant-initialised, so it is complete before
// this copy is made.
Line EndingWith(Line kind, void (*end)(), void (*emergencyRestore)()) {
    kind.End = end;
    kind.EmergencyRestore = emergencyRestore;
    return kind;
}

}  // namespace

const Line BoardLine = EndingWith(TelnetLine, EndLentSocket, EmergencyRestoreLentSocket);

}  // namespace line
