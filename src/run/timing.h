// Every timing the program keeps, in one place. The clock they are measured on is the
// operating-system seam's (os::NowNs), so tests can step it.
#pragma once

#include <cstdint>

namespace run {

// A stop gives everything it still has to write (the application, the last screen, the restore,
// the report) this long in all, counted from its start; what is not taken by then is lost.
constexpr int StopWaitMs = 2000;

// The tick: long output reaches the terminal at least this often, and a file call that waits (a
// pipe, a terminal or a socket that sends or takes nothing) is cut short this often to look at
// keys and stop requests.
constexpr int64_t TickUs = 1000000 / 30;
constexpr int64_t TickNs = TickUs * 1000;

// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr int EscapeWaitMs = 50;

// A telnet caller is asked for its window size and terminal type before the first screen; the
// screen waits this long at most for both, then goes on without what has not come.
constexpr int CallerWaitMs = 500;

// A call with no key this long ends (a caller gone quiet, a line that only sends NUL bytes);
// the door's -i MINUTES sets another, 0 none.
constexpr int IdleLimitMinutes = 10;
// Before the idle limit or the call's own end (the minutes a board's drop file leaves), a notice
// says so on the bottom row this long ahead.
constexpr int64_t LimitNoticeMs = 60 * 1000;

}  // namespace run
