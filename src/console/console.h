// OpenConsole, the console's two streams and the Ctrl-Break stop.
// May not return: TakeKey, BreakCheck and OutputTick end the run on a Ctrl-Break, a stop request
// or a line that is gone (run/stop.h), and so does every operation on the two streams.
#pragma once

#include <cstdint>

#include "files/text_stream.h"

namespace console {

extern files::TextStream KeyboardStream;
extern files::TextStream ScreenStream;

// Claims the terminal on the given descriptors (the program passes /dev/tty for both), sets the
// starting TextAttribute, opens both streams and hands run the closing of its streams and the
// restore of the terminal. Returns 0, errno, or CursorNotPlaceable when TERM names a terminal
// that cannot place its cursor (then nothing was sent and nothing changed).
int OpenConsole(int inFd, int outFd);
// OpenConsole's status for TERM=dumb; no errno value is negative.
constexpr int CursorNotPlaceable = -1;
// Claims a caller's connected stream socket as the terminal, the server's side of a telnet
// conversation: asks for the caller's window size and terminal type and waits for them at most
// run::CallerWaitMs (keys typed meanwhile are kept), then clears the screen. The type chooses the
// dialect and bce as TERM does; a caller that names none gets code page 437 at 80x25, as a board's
// caller. Returns 0, errno, or CursorNotPlaceable for a type that cannot place the cursor ("dumb").
// The report goes to the socket, and the call's end (run::SetEndAction) reads the caller to its
// end before the socket closes. May not return: a hang-up or a stop request while it waits ends
// the run.
int OpenConsoleOnSocket(int fd);
// As OpenConsoleOnSocket, on the socket a board lends through its drop file (BoardLine), which
// has a call's end of its own.
int OpenConsoleOnLentSocket(int fd);

// The terminal's name as TERM or a telnet caller gave it; null when none was given.
const char* TerminalName();

// The call's time limits, from now: an idle limit (no key for idleMinutes ends the call) and the
// call's own end (callMinutes from now, as a board's drop file leaves); 0 or less: none. A minute
// before either, a notice says so on the bottom row (a key takes the idle one away); at the end
// the notice says why, and the run stops with 255 as on a hang-up. NUL bytes and telnet commands
// are not keys here.
void SetTimeLimits(int idleMinutes, int callMinutes);
// "the idle limit" or "the board's time limit" once one has ended the call; else null.
const char* EndedByLimit();

// Waits for the next key: brings the terminal up to date first, then reads and decodes; runs the
// Ctrl-Break check before it returns. Ends the run when the line is gone.
uint8_t TakeKey();

// Acts on a pending Ctrl-Break: "^C", line end, StopRun(255).
void BreakCheck();

// During long output: at most every 1/30 s, updates the terminal and looks at pending input
// (Ctrl-Break, keys typed ahead, signals). Cheap when called per character.
void OutputTick();

}  // namespace console
