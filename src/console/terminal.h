// The terminal the screen model is mirrored to, as a device: raw mode and its exact restore,
// non-blocking writes and the wait while it takes no more, suspend and resume, its size and
// dialect. What each update sends comes from the renderer (renderer.h).
// May not return: an update that has to wait for the terminal waits in the console's OutputWait,
// which may end the run on a key or a stop request (console.h).
#pragma once

#include "console/dialect.h"
#include "console/telnet.h"

namespace console {

// Terminal kind, from TERM, COLORTERM and the locale's codeset. Pure; for tests too.
Dialect ChooseDialect(const char* term, const char* codeset);
// How the colours are sent (dialect.h). A code page 437 terminal takes the bright half as bold.
// On a UTF-8 one: 24-bit where COLORTERM says so and the terminal is not GNU screen (TERM
// screen, screen.*, screen-*, or STY set), which passes its outer terminal's COLORTERM on yet
// shows none; else xterm's 256 colours where TERM ends in 256color; else bright as bold where
// TERM names an 8-colour terminal (xterm, xterm-color, the VT terminals); else the sixteen.
Palette ChoosePalette(const char* colorterm, const char* term, const char* sty, Dialect dialect);
// Whether TERM names a terminal that can place its cursor: all but "dumb". An unset TERM counts
// as one that can.
bool CanPlaceCursor(const char* term);
// Whether the terminal TERM names fills erased cells with the current background colour (bce);
// false for a TERM it does not know to.
bool ChooseBce(const char* term);

// Claims the terminal on inFd/outFd (the same fd for /dev/tty): saves its settings, raw mode,
// autowrap off, clears it. bce: the terminal erases in the current background (ChooseBce).
// Returns 0 or errno.
int OpenTerminal(int inFd, int outFd, Dialect dialect, Palette colours, bool bce);
// A caller's socket as the terminal, the server's side of a telnet conversation (telnet.h):
// BeginTelnet makes writes non-blocking and sends the option requests; the caller's data goes to
// `data` as it is read. Returns 0 or errno.
int BeginTelnet(int fd, TelnetData data);
// Sends the negotiation answers still queued, after what is left of an update.
void SendTelnetControl();
// Once the caller's type is known (or was waited for long enough): the screen at the caller's size,
// cleared.
void OpenTelnetScreen(Dialect dialect, Palette colours, bool bce);
// The caller's terminal is of another kind than the screen was opened for (a type that came
// late): the next update clears it and draws everything again for that kind.
void RetargetTelnetScreen(Dialect dialect, Palette colours, bool bce);
bool TerminalIsTelnet();
// The orderly end of a telnet call, after the last byte was sent: the sending side shut down,
// the caller read to its end (or to the stop's deadline), the socket closed.
void EndCall();

// Brings the terminal up to date, then gives back every setting as it was, resets colours,
// shows the cursor at the model's cursor, autowrap on. Safe to call twice; does not clear. In a
// stop it waits for a terminal that takes no more until the stop's deadline (run::StopWaitMs in
// all, shared with the stop's other writes); then it drops what the terminal has not taken, so
// the last bytes it reads are a repaint and the restore, or the restore alone.
void RestoreTerminal();
// Re-takes raw mode after the terminal was handed back (SIGCONT) and repaints.
void RetakeTerminal();
// Hands the terminal back for a suspension (SIGTSTP): as RestoreTerminal, but RetakeTerminal
// takes it again.
void SuspendTerminal();
// After a crash, from its signal handler: settings, colours, cursor and autowrap back, using only
// async-signal-safe calls.
void EmergencyRestore();

// Called with the output descriptor when the terminal takes no more output for now; returns once
// it may take more, or something else (a key, a signal) wants a look. Writes are non-blocking.
using OutputWait = void (*)(int outFd);
void SetOutputWait(OutputWait wait);

// A sync point: builds the cells that changed since the last update, the bells and the cursor
// into one update and sends it in one write() when the terminal takes it all; what it does not
// take goes in further writes once OutputWait returns.
void UpdateTerminal();
// The terminal's content is unknown (resize, written behind our back): the next update repaints
// every cell. Also re-reads the terminal's size.
void InvalidateTerminal();

// The descriptor keys are read from, -1 before the terminal was ever taken.
int TerminalInFd();
// The dialect the terminal was taken with, and its size now.
Dialect TerminalDialect();
int TerminalCols();
int TerminalRows();

}  // namespace console
