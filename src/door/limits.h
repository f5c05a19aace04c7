// The call's time limits: the idle limit (no key for so long ends the call) and the call's own end
// (the minutes a board's drop file leaves). A minute before either, a notice says so on the bottom
// row (a key takes the idle one away); at the end the notice says why, the cause is noted for the
// call's record ("ended by the idle limit", "ended by the board's time limit") and the run stops
// with 255, as on a hang-up. The console meets them through its limit hook (console.h): at each
// key, in each wait's timeout and at each look at the clock. NUL bytes and telnet commands are not
// keys here.
// May not return: the hook's check ends the run when a limit has come (run/stop.h).
#pragma once

namespace door {

// From now: idleMinutes without a key ends the call, and callMinutes from now its time is up; 0
// or less: no such limit. Sets the console's limit hook.
void StartLimits(int idleMinutes, int callMinutes);

}  // namespace door
