// The terminal the screen model is mirrored to. The renderer keeps a front buffer of what each
// terminal cell shows, compares it with the model at every update and sends only what differs,
// always positioned explicitly: autowrap is off, so the terminal's own wrapping never decides
// where a glyph lands.
#include "console/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console/glyphs.h"
#include "console/screen.h"
#include "run/stop.h"

namespace console {

namespace {

// PC colour number (0-7) to ANSI colour number: the red and blue bits swap.
constexpr uint8_t AnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Rgb {
    uint8_t R, G, B;
};
// The PC's own sixteen colours, for terminals that take 24-bit colour.
constexpr Rgb PcPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// TERM names of PC and bulletin-board terminals, which take code page 437 bytes. Variants
// ("ansi-m", "pcansi-25", "scoansi-new") count too, except for cons25, whose variants name
// other character sets (cons25-koi8-r, cons25-iso8859).
struct PcTerminal {
    const char* Name;
    bool Variants;  // NAME-anything is the same kind
};
constexpr PcTerminal PcTerminals[] = {
    {"ansi", true},    {"ansi-bbs", false}, {"pc3", true},      {"pcansi", true},
    {"cons25", false}, {"scoansi", true},   {"syncterm", true},
};
constexpr const char* Cp437Codesets[] = {"CP437", "IBM437"};

constexpr const char OpenBytes[] = "\x1b[0m\x1b[2J\x1b[?7l";  // colours reset, clear, no autowrap
constexpr const char HideCursor[] = "\x1b[?25l";
constexpr const char ShowCursor[] = "\x1b[?25h";
constexpr const char ResetColours[] = "\x1b[0m";
constexpr const char RestoreBytes[] = "\x1b[0m\x1b[?7h\x1b[?25h";

// Room an update may take, by part. A cell is at most a cursor move (8), a 24-bit colour change
// (40) and a glyph (3); the start is the hidden cursor with a clear or a scroll; the end is the
// bells, the cursor move and the shown cursor.
constexpr int MaxBells = 16;
constexpr int MaxStartBytes = 64;
constexpr int MaxCellBytes = 64;
constexpr int MaxEndBytes = 32 + MaxBells;
constexpr int RestoreTail = sizeof RestoreBytes - 1;
constexpr int BufferSize =
    MaxStartBytes + Width * Height * MaxCellBytes + MaxEndBytes + RestoreTail;

// A stop gives up on a terminal that has taken nothing for this long: its settings are given back
// all the same.
constexpr int StopWriteWaitMs = 2000;

// A scroll of the terminal pays off only when it saves more cells than this (its own bytes).
constexpr int ScrollCostCells = 16;

struct TerminalState {
    // The terminal.
    bool Open;
    bool Opened;  // ever opened: the descriptors mean something
    int InFd;
    int OutFd;
    termios Saved;  // as found, given back exactly
    int SavedFlags;  // the descriptor's status flags as found (writes are made non-blocking)
    OutputWait Wait;  // while output is blocked: looks at keys and signals

    // The renderer. Front is indexed by terminal row and column; a row that is not known holds
    // nothing meaningful and is painted whole.
    RenderTarget Target;
    Cell Front[Height][Width];
    int KnownCols[Height];  // Front[t][0, KnownCols[t]) is what terminal row t shows
    bool NeedClear;  // the next update starts by clearing the whole terminal
    int LastAttr;    // attribute last sent, -1 unknown
    int CursorCol;   // the terminal's cursor, 0-based; -1 unknown
    int CursorRow;
    int ViewTop;       // 0-based model row shown on the terminal's first row
    uint32_t Scrolls;  // the model's scroll count the front buffer matches

    // The update being sent: Buffer[SendPos, SendEnd) has still to reach the terminal.
    int SendPos;
    int SendEnd;
    char Buffer[BufferSize];
};

constinit TerminalState T{};

// Appends to a byte buffer, never past its capacity.
struct Out {
    char* Bytes;
    int Length;
    int Capacity;
};

void Put(Out& o, char c) {
    if (o.Length < o.Capacity) o.Bytes[o.Length++] = c;
}

void Put(Out& o, const char* s) {
    while (*s) Put(o, *s++);
}

void PutNumber(Out& o, int v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) Put(o, digits[--n]);
}

bool Room(const Out& o, int n) { return o.Capacity - o.Length >= n; }

void PutCursorMove(Out& o, int col, int row) {
    Put(o, "\x1b[");
    PutNumber(o, row + 1);
    Put(o, ';');
    PutNumber(o, col + 1);
    Put(o, 'H');
}

void PutRgb(Out& o, const char* lead, Rgb c) {
    Put(o, lead);
    PutNumber(o, c.R);
    Put(o, ';');
    PutNumber(o, c.G);
    Put(o, ';');
    PutNumber(o, c.B);
}

// One SGR that starts from 0, so blink and bold never linger from the attribute before.
void PutAttribute(Out& o, uint8_t attr) {
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;
    Put(o, "\x1b[0");
    if (T.Target.TrueColor) {
        PutRgb(o, ";38;2;", PcPalette[fg]);
        PutRgb(o, ";48;2;", PcPalette[bg]);
    } else {
        if (fg >= 8 && T.Target.Mode == Dialect::Cp437) Put(o, ";1");
        Put(o, ';');
        PutNumber(o, (fg >= 8 && T.Target.Mode == Dialect::Utf8 ? 90 : 30) + AnsiOfPc[fg & 7]);
        Put(o, ';');
        PutNumber(o, 40 + AnsiOfPc[bg]);
    }
    if (attr & 0x80) Put(o, ";5");
    Put(o, 'm');
}

void PutGlyph(Out& o, uint8_t b) {
    if (T.Target.Mode == Dialect::Cp437) {
        Put(o, static_cast<char>(Cp437Safe(b)));
        return;
    }
    char utf8[3];
    int n = GlyphUtf8(b, utf8);
    for (int i = 0; i < n; ++i) Put(o, utf8[i]);
}

int ShownRows() { return T.Target.Rows < Height ? T.Target.Rows : Height; }
int ShownCols() { return T.Target.Cols < Width ? T.Target.Cols : Width; }

// The first model row shown: the top rows, unless the cursor is below them; then the rows that
// end at the cursor's. Anchored at the top rather than moved the least, so the prompt above an
// answer comes back into view once a screen is cleared.
int ViewTopFor(int cursorRow) {
    int top = cursorRow - ShownRows() + 1;
    return top > 0 ? top : 0;
}

// Cells that would have to be sent if terminal row t showed what row t + shift shows now.
int Mismatches(int shift, int top) {
    int rows = ShownRows(), cols = ShownCols();
    int n = 0;
    for (int t = 0; t < rows; ++t) {
        int src = t + shift;
        if (src >= rows || T.KnownCols[src] < cols) {
            n += cols;
            continue;
        }
        const Cell* model = RowCells(top + t + 1);
        for (int c = 0; c < cols; ++c)
            if (!(T.Front[src][c] == model[c])) ++n;
    }
    return n;
}

// How many rows to scroll the terminal up before the cells are compared, or 0. The terminal's
// rows move up with the model's scrolls and with the view moving down.
int ScrollFor(int top) {
    int rows = ShownRows();
    // Below the shown rows the terminal has more: scrolling then needs a scroll region, which
    // a PC or bulletin-board terminal may not know.
    if (rows < T.Target.Rows && T.Target.Mode == Dialect::Cp437) return 0;
    uint32_t scrolled = ScrollCount() - T.Scrolls;
    if (scrolled >= static_cast<uint32_t>(Height)) return 0;
    int shift = static_cast<int>(scrolled) + top - T.ViewTop;
    if (shift <= 0 || shift >= rows) return 0;
    return Mismatches(shift, top) + ScrollCostCells < Mismatches(0, top) ? shift : 0;
}

// Line feeds on the bottom shown row scroll it up; the rows that come in are blank in the
// terminal's default colours (reset first, so columns past the model stay plain), so they are
// painted whole afterwards.
void PutScroll(Out& o, int shift) {
    int rows = ShownRows();
    bool region = rows < T.Target.Rows;
    Put(o, ResetColours);
    T.LastAttr = -1;
    if (region) {
        Put(o, "\x1b[1;");
        PutNumber(o, rows);
        Put(o, 'r');
    }
    PutCursorMove(o, 0, rows - 1);
    for (int i = 0; i < shift; ++i) Put(o, '\n');
    if (region) Put(o, "\x1b[r");  // moves the cursor home on some terminals
    T.CursorCol = T.CursorRow = -1;
    for (int t = 0; t + shift < rows; ++t) {
        for (int c = 0; c < Width; ++c) T.Front[t][c] = T.Front[t + shift][c];
        T.KnownCols[t] = T.KnownCols[t + shift];
    }
    for (int t = rows - shift; t < rows; ++t) T.KnownCols[t] = 0;
}

// The terminal takes no more for now (a stalled line, flow control). While the run goes on, the
// console's wait looks at keys and signals meanwhile, so a Ctrl-Break is not lost and nothing
// spins; a stop waits a bounded time. Returns false to give up.
bool WaitWritable() {
    if (T.Wait && !run::Stopping()) {
        T.Wait(T.OutFd);
        return true;
    }
    pollfd out{T.OutFd, POLLOUT, 0};
    int r;
    while ((r = poll(&out, 1, StopWriteWaitMs)) < 0 && errno == EINTR) {
    }
    return r > 0 && !(out.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Sends Buffer[SendPos, SendEnd). Progress lives in the state, so an update cut short by a
// stop request is finished by the stop's own update. On an error other than EINTR the rest is
// given up and the terminal's content counts as unknown.
void Flush() {
    while (T.SendPos < T.SendEnd) {
        size_t left = static_cast<size_t>(T.SendEnd - T.SendPos);
        ssize_t n = write(T.OutFd, T.Buffer + T.SendPos, left);
        if (n > 0) {
            T.SendPos += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            run::ActOnStopRequest();
        } else if (n < 0 && errno == EAGAIN && WaitWritable()) {
            continue;
        } else {
            ResetRenderer(T.Target);
            break;
        }
    }
    T.SendPos = T.SendEnd = 0;
}

void SendBytes(const char* s) {
    Flush();
    int n = 0;
    while (s[n]) {
        T.Buffer[n] = s[n];
        ++n;
    }
    T.SendPos = 0;
    T.SendEnd = n;
    Flush();
}

int SetAttributes(const termios& t) {
    while (tcsetattr(T.InFd, TCSADRAIN, &t) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// No echo, no line editing, no signals from keys (Ctrl-C arrives as 3), no CR/NL translation
// either way, no XON/XOFF (Ctrl-S and Ctrl-Q reach the editor), 8-bit bytes, one at a time.
termios RawFrom(const termios& saved) {
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

RenderTarget SizedTarget(RenderTarget t) {
    winsize ws{};
    if (ioctl(T.OutFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        t.Cols = ws.ws_col;
        t.Rows = ws.ws_row;
    } else {
        t.Cols = Width;
        t.Rows = Height;
    }
    return t;
}

bool SameText(const char* a, const char* b, bool anyCase) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (anyCase) {
            if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
            if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) return false;
        if (x == 0) return true;
    }
}

bool IsPcTerminal(const char* term) {
    for (const PcTerminal& pc : PcTerminals) {
        int n = 0;
        while (pc.Name[n] && term[n] == pc.Name[n]) ++n;
        if (pc.Name[n]) continue;
        if (term[n] == 0 || (pc.Variants && term[n] == '-' && term[n + 1] != 0)) return true;
    }
    return false;
}

}  // namespace

Dialect ChooseDialect(const char* term, const char* codeset) {
    if (term && IsPcTerminal(term)) return Dialect::Cp437;
    if (codeset)
        for (const char* name : Cp437Codesets)
            if (SameText(codeset, name, true)) return Dialect::Cp437;
    return Dialect::Utf8;
}

bool ChooseTrueColor(const char* colorterm, Dialect dialect) {
    if (dialect != Dialect::Utf8 || !colorterm) return false;
    return SameText(colorterm, "truecolor", false) || SameText(colorterm, "24bit", false);
}

void ResetRenderer(RenderTarget target) {
    if (target.Cols < 1 || target.Rows < 1) {
        target.Cols = Width;
        target.Rows = Height;
    }
    if (target.Mode != Dialect::Utf8) target.TrueColor = false;
    T.Target = target;
    for (int& known : T.KnownCols) known = 0;
    T.NeedClear = true;
    T.LastAttr = -1;
    T.CursorCol = T.CursorRow = -1;
    T.ViewTop = 0;
    T.Scrolls = ScrollCount();
}

// How many cells from column c on are blanks in the colours of cell c: 0 unless the run is worth
// an erase. Only on UTF-8 terminals: a PC or bulletin-board terminal may not know the erase.
constexpr int MinEraseRun = 8;
int BlankRun(const Cell* model, int c, int cols) {
    if (T.Target.Mode != Dialect::Utf8 || model[c].Char != ' ') return 0;
    int n = 1;
    while (c + n < cols && model[c + n] == model[c]) ++n;
    return n;
}

// Moves the terminal's cursor to column c of terminal row t. Along the same row, a short gap is
// crossed by sending its cells again when they show what the model holds in the colours already
// set (nothing changes on the screen, and it is cheaper than a move), else by a move forward.
void PutMoveAlong(Out& o, const Cell* model, int c, int t) {
    int from = T.CursorCol;
    if (T.CursorRow != t || from < 0 || from >= c) {
        PutCursorMove(o, c, t);
        return;
    }
    constexpr int GapBytes = 4;  // a forward move costs 3 to 5 bytes
    int cost = 0;
    bool resend = true;
    char glyph[4];
    for (int g = from; g < c && resend; ++g) {
        bool same = g < T.KnownCols[t] && T.Front[t][g] == model[g] && model[g].Attr == T.LastAttr;
        cost += T.Target.Mode == Dialect::Cp437 ? 1 : GlyphUtf8(model[g].Char, glyph);
        resend = same && cost <= GapBytes;
    }
    if (resend) {
        for (int g = from; g < c; ++g) PutGlyph(o, model[g].Char);
        return;
    }
    Put(o, "\x1b[");
    if (c - from > 1) PutNumber(o, c - from);
    Put(o, 'C');
}

int RenderUpdate(char* out, int capacity) {
    Out o{out, 0, capacity};
    if (!Room(o, MaxStartBytes + MaxEndBytes)) return 0;
    int rows = ShownRows(), cols = ShownCols();
    int top = ViewTopFor(CursorRow() - 1);
    bool drawing = false;

    if (T.NeedClear) {
        Put(o, HideCursor);
        Put(o, OpenBytes);  // autowrap again too: the terminal may have been reset behind us
        drawing = true;
        T.NeedClear = false;
        T.LastAttr = -1;
        T.CursorCol = T.CursorRow = -1;
    } else if (int shift = ScrollFor(top)) {
        Put(o, HideCursor);
        drawing = true;
        PutScroll(o, shift);
    }
    T.ViewTop = top;
    T.Scrolls = ScrollCount();

    // Cells that do not fit stay different in the front buffer and go with the next update.
    bool full = false;
    for (int t = 0; t < rows && !full; ++t) {
        const Cell* model = RowCells(top + t + 1);
        int known = T.KnownCols[t];
        for (int c = 0; c < cols; ++c) {
            Cell cell = model[c];
            if (c < known && T.Front[t][c] == cell) continue;
            if (!Room(o, MaxCellBytes + MaxEndBytes)) {
                full = true;
                break;
            }
            // A glyph that lands where the cursor stands (an echo) needs no hidden cursor; a
            // jump does.
            if (T.CursorCol != c || T.CursorRow != t) {
                if (!drawing) {
                    Put(o, HideCursor);
                    drawing = true;
                }
                PutMoveAlong(o, model, c, t);
            }
            if (T.LastAttr != cell.Attr) {
                PutAttribute(o, cell.Attr);
                T.LastAttr = cell.Attr;
            }
            // A long run of blanks in one colour (a cleared screen) goes out as one erase, which
            // blanks the cells in the colours just set and leaves the cursor where it is.
            if (int run = BlankRun(model, c, cols); run >= MinEraseRun) {
                Put(o, "\x1b[");
                PutNumber(o, run);
                Put(o, 'X');
                for (int k = c; k < c + run; ++k) T.Front[t][k] = cell;
                if (T.KnownCols[t] >= c && T.KnownCols[t] < c + run) T.KnownCols[t] = c + run;
                T.CursorCol = c;
                T.CursorRow = t;
                c += run - 1;
                continue;
            }
            PutGlyph(o, cell.Char);
            T.Front[t][c] = cell;
            if (T.KnownCols[t] == c) T.KnownCols[t] = c + 1;
            // Without autowrap a glyph in the last column leaves the cursor where terminals
            // disagree: the next cell needs a move.
            T.CursorCol = c + 1 < T.Target.Cols ? c + 1 : -1;
            T.CursorRow = t;
        }
    }

    int bells = TakeBells();
    for (int i = 0; i < bells && i < MaxBells; ++i) Put(o, '\a');

    int col = CursorColumn() - 1;
    if (col >= cols) col = cols - 1;
    int row = CursorRow() - 1 - top;
    if (T.CursorCol != col || T.CursorRow != row) {
        PutCursorMove(o, col, row);
        T.CursorCol = col;
        T.CursorRow = row;
    }
    if (drawing) Put(o, ShowCursor);
    return o.Length;
}

int OpenTerminal(int inFd, int outFd, Dialect dialect, bool trueColor) {
    if (T.Open) RestoreTerminal();
    termios saved;
    if (tcgetattr(inFd, &saved) != 0) return errno;
    T.InFd = inFd;
    T.OutFd = outFd;
    // What to give back is recorded before anything changes, so a crash in between restores it.
    T.Saved = saved;
    T.SavedFlags = fcntl(outFd, F_GETFL);
    T.Open = T.Opened = true;
    if (int err = SetAttributes(RawFrom(saved))) {
        T.Open = false;
        return err;
    }
    if (T.SavedFlags != -1) fcntl(outFd, F_SETFL, T.SavedFlags | O_NONBLOCK);
    ResetRenderer(SizedTarget({Width, Height, dialect, trueColor}));
    T.NeedClear = false;  // cleared right here
    SendBytes(OpenBytes);
    return 0;
}

void UpdateTerminal() {
    if (!T.Open) return;
    Flush();  // the rest of an update that a stop request cut short
    T.SendPos = 0;
    T.SendEnd = RenderUpdate(T.Buffer, BufferSize);
    Flush();
}

void RestoreTerminal() {
    if (!T.Open) return;
    Flush();
    // The final frame and the resets leave together.
    Out o{T.Buffer, 0, BufferSize};
    o.Length = RenderUpdate(T.Buffer, BufferSize - RestoreTail);
    Put(o, RestoreBytes);
    T.SendPos = 0;
    T.SendEnd = o.Length;
    Flush();
    SetAttributes(T.Saved);
    if (T.SavedFlags != -1) fcntl(T.OutFd, F_SETFL, T.SavedFlags);
    T.Open = false;
}

void SuspendTerminal() {
    if (!T.Open) return;
    UpdateTerminal();
    SendBytes(RestoreBytes);
    SetAttributes(T.Saved);
}

// Only async-signal-safe calls: a crash may come in the middle of anything.
void EmergencyRestore() {
    if (!T.Open) return;
    ssize_t ignored = write(T.OutFd, RestoreBytes, sizeof RestoreBytes - 1);
    (void)ignored;
    tcsetattr(T.InFd, TCSANOW, &T.Saved);
    if (T.SavedFlags != -1) fcntl(T.OutFd, F_SETFL, T.SavedFlags);
    T.Open = false;
}

void SetOutputWait(OutputWait wait) { T.Wait = wait; }

void RetakeTerminal() {
    if (!T.Open) return;
    SetAttributes(RawFrom(T.Saved));
    InvalidateTerminal();
    UpdateTerminal();
}

void InvalidateTerminal() { ResetRenderer(T.Open ? SizedTarget(T.Target) : T.Target); }

int TerminalInFd() { return T.Opened ? T.InFd : -1; }
int TerminalOutFd() { return T.Opened ? T.OutFd : -1; }
Dialect TerminalDialect() { return T.Target.Mode; }

}  // namespace console
