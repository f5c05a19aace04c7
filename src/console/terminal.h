// The terminal the screen model is mirrored to: raw mode and its exact restore, the renderer
// (diff against what the terminal shows, one write() per update), glyph and colour mapping,
// resize and bell.
#pragma once

#include <cstdint>

#include "console/keys.h"

namespace console {

// Terminal kind, from TERM, COLORTERM and the locale's codeset. Pure; for tests too.
Dialect ChooseDialect(const char* term, const char* codeset);
bool ChooseTrueColor(const char* colorterm, Dialect dialect);

// Takes the terminal on inFd/outFd (the same fd for /dev/tty): saves its settings, raw mode,
// autowrap off, clears it. Returns 0 or errno.
int OpenTerminal(int inFd, int outFd, Dialect dialect, bool trueColor);
// Brings the terminal up to date, then gives back every setting as it was, resets colours,
// shows the cursor at the model's cursor, autowrap on. Safe to call twice; does not clear.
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

// A sync point: sends the cells that changed since the last update, the bells, and the cursor,
// in one write().
void UpdateTerminal();
// The terminal's content is unknown (resize, written behind our back): the next update repaints
// every cell. Also re-reads the terminal's size.
void InvalidateTerminal();

int TerminalInFd();
int TerminalOutFd();
Dialect TerminalDialect();

// Renderer core, without a terminal: builds the bytes of one update into out (at most capacity)
// for a terminal of cols x rows, and returns their length. Used by UpdateTerminal and by tests.
struct RenderTarget {
    int Cols;
    int Rows;
    Dialect Mode;
    bool TrueColor;
};
void ResetRenderer(RenderTarget target);  // front buffer unknown: the next frame paints all
int RenderUpdate(char* out, int capacity);

}  // namespace console
