// The caller's terminal the screen model is mirrored to, on the line that carries it (line/line.h):
// taken, brought up to date, handed back for a suspension and given back on every way out, in
// the dialect and size it has. What each update sends comes from the renderer (renderer.h).
// May not return: an update that has to wait for the line waits in the console's OutputWait,
// which may end the run on a key or a stop request (console.h).
#pragma once

#include <cstdint>

#include "console/dialect.h"
#include "line/line.h"

namespace console {

// Terminal kind, from TERM, COLORTERM and the locale's codeset. Pure; for tests too.
Dialect ChooseDialect(const char* term, const char* codeset);
// How the colours are sent (dialect.h). A code page 437 terminal takes the bright half as bold.
// On a UTF-8 one: 24-bit where COLORTERM says so and the terminal is not GNU screen (TERM
// screen, screen.*, screen-*, or STY set), which passes its outer terminal's COLORTERM on yet
// shows none; else xterm's 256 colours where TERM ends in 256color; else bright as bold where
// TERM names a VT terminal, of eight colours; else the sixteen (xterm and its plain names too).
Palette ChoosePalette(const char* colorterm, const char* term, const char* sty, Dialect dialect);
// Whether TERM names a terminal that can place its cursor: all but "dumb". An unset TERM counts
// as one that can.
bool CanPlaceCursor(const char* term);
// Whether the terminal TERM names fills erased cells with the current background colour (bce);
// false for a TERM it does not know to, and inside GNU screen (sty, its STY, set) whatever TERM
// says.
bool ChooseBce(const char* term, const char* sty);
// Whether blink may be sent as blink (SGR 5): not where TERM names rxvt or one of its variants,
// which show it as a bright background. An unset TERM counts as one that may.
bool ChooseBlink(const char* term);

// Claims a terminal device on inFd/outFd as the line (line::TerminalLine): saves its settings, raw
// mode, autowrap off, clears it. bce: the terminal erases in the current background (ChooseBce);
// blinks: blink is sent as blink (ChooseBlink). Returns 0 or errno.
int OpenTerminal(int inFd, int outFd, Dialect dialect, Palette colours, bool bce, bool blinks);
// Claims a caller's socket as the line, of the kind given (line::TelnetLine or line::BoardLine),
// and waits through wait for what the caller tells of its terminal: *type is the type it named, ""
// for none (line::Line::AwaitCaller). Until the screen opens it counts as a board's caller's: code
// page 437 at 80x25. Returns 0 or errno.
int ClaimSocketLine(const line::Line& kind, int fd, line::LineWait wait, const char** type);
// The screen on a claimed socket, at the caller's size, cleared.
void OpenCallersScreen(Dialect dialect, Palette colours, bool bce, bool blinks);
// The caller's terminal is of another kind than the screen was opened for (a type that came
// late): the next update clears it and draws everything again for that kind.
void RetargetScreen(Dialect dialect, Palette colours, bool bce, bool blinks);

// Brings the terminal up to date, then gives back every setting as it was, resets colours,
// shows the cursor at the model's cursor, autowrap on. Safe to call twice; does not clear. In a
// stop it waits for a terminal that takes no more until the stop's deadline (run::StopWaitMs in
// all, shared with the stop's other writes); then, on a line that can (line::Line::DropOutput), it
// drops what the terminal has not taken, so the last bytes it reads are a repaint and the
// restore, or the restore alone.
void RestoreTerminal();
// The stop's hold, after RestoreTerminal: the last screen stays as it is until the caller sends a
// key (a NUL byte or a telnet command is none), holdMs pass, the line hangs up or a signal comes
// (run::HoldWait); nothing is added to the screen. A key typed since the last screen went out
// ends it at once. The key is taken, so it reaches no one after the run: read, and on a terminal
// what is left of it dropped. A terminal is raw for the hold alone (a cooked one would hand no
// key over before a line end, and would echo it) and its settings are as found again after.
// Nothing where no screen was ever opened.
void HoldScreen(int64_t holdMs);
// Re-takes raw mode after the terminal was handed back (SIGCONT) and repaints.
void RetakeTerminal();
// Hands the terminal back for a suspension (SIGTSTP): as RestoreTerminal, but RetakeTerminal
// takes it again. Only a line that Suspends.
void SuspendTerminal();
// After a crash, from its signal handler: settings, colours, cursor and autowrap back, using only
// async-signal-safe calls.
void EmergencyRestore();

// A sync point: builds the cells that changed since the last update, the bells and the cursor
// into one update and sends it in one write() when the terminal takes it all; what it does not
// take goes in further writes once OutputWait returns.
void UpdateTerminal();
// The terminal's content is unknown (resize, written behind our back): the next update repaints
// every cell. Also re-reads the terminal's size.
void InvalidateTerminal();

// The dialect the terminal was taken with, and its size now.
Dialect TerminalDialect();
int TerminalCols();
int TerminalRows();

}  // namespace console
