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
// starting TextAttribute and opens both streams. The stop's actions that close the streams and
// give the terminal back (below, and terminal.h) must be in place before. Returns 0, errno, or
// CursorNotPlaceable when TERM names a terminal that cannot place its cursor (then nothing was
// sent and nothing changed).
int OpenConsole(int inFd, int outFd);
// OpenConsole's status for TERM=dumb; no errno value is negative.
constexpr int CursorNotPlaceable = -1;
// Claims a caller's connected stream socket as the terminal, the server's side of a telnet
// conversation: asks for the caller's window size and terminal type and waits for them at most
// run::CallerWaitMs (keys typed meanwhile are kept), then clears the screen. The type chooses the
// dialect and bce as TERM does; a caller that names none gets code page 437 at 80x25, as a board's
// caller. Returns 0, errno, or CursorNotPlaceable for a type that cannot place the cursor ("dumb").
// The report goes to the socket, and the line's end (line::EndCall, the stop's EndLine action)
// reads the caller to its end before the socket closes (line::TelnetLine). May not return: a
// hang-up or a stop request while it waits ends the run.
int OpenConsoleOnSocket(int fd);
// As OpenConsoleOnSocket, on the socket a board lends through its drop file (line::BoardLine):
// the call is the board's, so its end hands the socket back as lent, neither shut down nor read.
int OpenConsoleOnLentSocket(int fd);

// The terminal's name as TERM or a telnet caller gave it; null when none was given.
const char* TerminalName();

// The call's limits as the console meets them (door/limits.h keeps them), each given the
// monotonic clock's milliseconds; an entry left null is no limit.
struct LimitHook {
    // A key came; NUL bytes and telnet commands are not keys.
    void (*KeyTaken)(int64_t nowMs) = nullptr;
    // How long from now until the next limit falls due (its notice or its end); 0 while one is due
    // that Check acts on (never for a notice already shown or hidden behind the other), -1: none. A
    // wait for keys or for output is no longer.
    int64_t (*NextDueMs)(int64_t nowMs) = nullptr;
    // Acts on a limit that has come: true when it put up a notice, which the terminal then gets at
    // once. May not return: a limit's end stops the run.
    bool (*Check)(int64_t nowMs) = nullptr;
};
void SetLimitHook(const LimitHook& hook);

// The stop's and the waits' actions (run/stop.h), each nothing before the console is open.
// Stop step: closes the keyboard and screen streams (draws what the screen stream holds).
void CloseConsole();
// At each tick of a waiting file call (a slow advert, an application a pipe or the terminal
// takes slowly): the screen brought up to date, keys and signals looked at, as during long
// output. A Ctrl-Break or a stop request ends the run from here.
void WhileFileWaits();
// After a device write to handle fd: standard output that is this very terminal was written
// behind the renderer's back, and the next update repaints it.
void NoteDeviceWrite(int fd);

// Waits for the next key: brings the terminal up to date first, then reads and decodes; runs the
// Ctrl-Break check before it returns. Ends the run when the line is gone.
uint8_t TakeKey();

// Acts on a pending Ctrl-Break: "^C", line end, StopRun(255).
void BreakCheck();

// During long output: at most every 1/30 s, updates the terminal and looks at pending input
// (Ctrl-Break, keys typed ahead, signals). Cheap when called per character.
void OutputTick();

}  // namespace console
