// The mirror of the screen model. The front buffer holds what each terminal cell shows; an update
// compares it with the model and takes only what differs, always positioned explicitly: autowrap
// is off, so the terminal's own wrapping never decides where a glyph lands.
#include "console/renderer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "console/screen.h"
#include "cp437/glyphs.h"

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

// xterm's colours 16-255: a 6x6x6 cube on these levels, then a ramp of 24 greys.
constexpr int CubeLevels[6] = {0, 95, 135, 175, 215, 255};
constexpr Rgb XtermColour(int n) {
    if (n >= 232) {
        auto v = static_cast<uint8_t>(8 + 10 * (n - 232));
        return {v, v, v};
    }
    n -= 16;
    return {static_cast<uint8_t>(CubeLevels[n / 36]), static_cast<uint8_t>(CubeLevels[n / 6 % 6]),
            static_cast<uint8_t>(CubeLevels[n % 6])};
}

constexpr int Distance(Rgb a, Rgb b) {
    int r = a.R - b.R, g = a.G - b.G, bl = a.B - b.B;
    return r * r + g * g + bl * bl;
}

// Each PC colour's nearest among xterm's 16-255, which no theme changes (black is 16, not 0).
constexpr auto MakeXtermOfPc() {
    struct Table {
        uint8_t Of[16];
    } t{};
    for (int pc = 0; pc < 16; ++pc) {
        int best = 16;
        for (int n = 17; n < 256; ++n)
            if (Distance(XtermColour(n), PcPalette[pc]) <
                Distance(XtermColour(best), PcPalette[pc]))
                best = n;
        t.Of[pc] = static_cast<uint8_t>(best);
    }
    return t;
}
constexpr auto XtermOfPc = MakeXtermOfPc();

constexpr const char ClearBytes[] = "\x1b[2J\x1b[?7l";  // clear, no autowrap
constexpr const char HideCursor[] = "\x1b[?25l";
constexpr const char ShowCursor[] = "\x1b[?25h";
constexpr const char ResetColours[] = "\x1b[0m";

// Room an update may take, by part (see MaxUpdateBytes): the start, each cell, the end.
constexpr int MaxBells = 16;
constexpr int MaxStartBytes = 64;
constexpr int MaxCellBytes = 64;
constexpr int MaxEndBytes = 32 + MaxBells;
static_assert(MaxStartBytes + Width * Height * MaxCellBytes + MaxEndBytes == MaxUpdateBytes);

// A scroll of the terminal pays off only when it saves more cells than this (its own bytes).
constexpr int ScrollCostCells = 16;

// A run of blanks in one colour (a cleared screen) at least this long goes out as one erase.
constexpr int MinEraseRun = 8;

// An update of at most this many bytes reaches the terminal in one read and is drawn whole before
// the cursor shows again; in a longer one the cursor would be seen jumping, so it is hidden.
constexpr int HideCursorBytes = 256;
constexpr int HideCursorLength = sizeof HideCursor - 1;

struct RendererState {
    RenderTarget Target;
    // Indexed by terminal row and column; a row that is not known holds nothing meaningful and is
    // painted whole.
    Cell Front[Height][Width];
    int KnownCols[Height];  // Front[t][0, KnownCols[t]) is what terminal row t shows
    bool NeedClear;         // the next update starts by clearing the whole terminal
    int LastAttr;           // attribute last sent, -1 unknown
    int CursorCol;          // the terminal's cursor, 0-based; -1 unknown
    int CursorRow;
    int ViewTop;       // 0-based model row shown on the terminal's first row
    uint32_t Scrolls;  // the model's scroll count the front buffer matches
    // A notice over the terminal's last row, in place of the model's (the model keeps its row).
    bool NoticeShown;
    Cell Notice[Width];
};

constinit RendererState Mirror{};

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

constexpr uint8_t BgBits = 0x70;

constexpr uint8_t BlinkBit = 0x80;

// A blank shows only its background: neither its foreground nor blink can be seen.
bool IsBlank(Cell cell) { return cell.Char == ' '; }

// What of attr (-1: not known) the terminal shows: blink only where it blinks.
int ShownAttr(int attr) { return attr < 0 || Mirror.Target.Blinks ? attr : attr & ~BlinkBit; }

// Terminal cell shown looks as want does.
bool SameLook(Cell shown, Cell want) {
    if (IsBlank(shown) && IsBlank(want)) return (shown.Attr & BgBits) == (want.Attr & BgBits);
    return shown.Char == want.Char && ShownAttr(shown.Attr) == ShownAttr(want.Attr);
}

// A glyph sent in the colours of attr (-1: not known) looks as cell does.
bool PenShows(int attr, Cell cell) {
    if (attr < 0) return false;
    if (IsBlank(cell)) return (attr & BgBits) == (cell.Attr & BgBits);
    return ShownAttr(attr) == ShownAttr(cell.Attr);
}

void PutNumber(Out& o, int v) {
    char digits[11];
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    for (const char* p = digits; p < end; ++p) Put(o, *p);
}

bool Room(const Out& o, int n) { return o.Capacity - o.Length >= n; }

// An absolute move; the parameters that are 1 are left out, as the terminal takes them (a PC
// terminal is given the row all the same where a column follows).
void PutCursorMove(Out& o, int col, int row) {
    Put(o, "\x1b[");
    if (row > 0 || (col > 0 && Mirror.Target.Speaks == Dialect::Cp437)) PutNumber(o, row + 1);
    if (col > 0) {
        Put(o, ';');
        PutNumber(o, col + 1);
    }
    Put(o, 'H');
}

int Digits(int v) {
    int n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

constexpr int MaxBackspaces = 3;

// Moves the cursor to column col of terminal row row from where it is: backspaces for a short way
// back along the row, a carriage return (and a
// line feed to the row below, which never scrolls: that row is on the screen, then a move
// forward when that is no dearer) when the row is the cursor's or the next, else an absolute
// move.
void PutMoveFromCursor(Out& o, int col, int row) {
    bool known = Mirror.CursorCol >= 0 && Mirror.CursorRow >= 0;
    bool down = known && row == Mirror.CursorRow + 1;
    if (known && col == 0 && (row == Mirror.CursorRow || down)) {
        Put(o, '\r');
        if (down) Put(o, '\n');
        return;
    }
    // A step or a few back along the row (an erased character, the cursor back over it): a
    // backspace each, where an absolute move costs six bytes or more.
    if (known && row == Mirror.CursorRow && col < Mirror.CursorCol &&
        Mirror.CursorCol - col <= MaxBackspaces) {
        for (int n = Mirror.CursorCol - col; n > 0; --n) Put(o, '\b');
        return;
    }
    if (down && 5 + Digits(col) <= 4 + Digits(row + 1) + Digits(col + 1)) {
        Put(o, "\r\n\x1b[");
        if (col > 1) PutNumber(o, col);
        Put(o, 'C');
        return;
    }
    PutCursorMove(o, col, row);
}

void PutRgb(Out& o, const char* lead, Rgb c) {
    Put(o, lead);
    PutNumber(o, c.R);
    Put(o, ';');
    PutNumber(o, c.G);
    Put(o, ';');
    PutNumber(o, c.B);
}

// The foreground of attr in the terminal's colours, bold aside (the bright ones of Ansi8).
void PutForeground(Out& o, int fg) {
    switch (Mirror.Target.Colours) {
        case Palette::Rgb:
            PutRgb(o, "38;2;", PcPalette[fg]);
            return;
        case Palette::Xterm256:
            Put(o, "38;5;");
            PutNumber(o, XtermOfPc.Of[fg]);
            return;
        case Palette::Ansi16:
            PutNumber(o, (fg >= 8 ? 90 : 30) + AnsiOfPc[fg & 7]);
            return;
        case Palette::Ansi8:
            PutNumber(o, 30 + AnsiOfPc[fg & 7]);
            return;
    }
}

void PutBackground(Out& o, int bg) {
    switch (Mirror.Target.Colours) {
        case Palette::Rgb:
            PutRgb(o, "48;2;", PcPalette[bg]);
            return;
        case Palette::Xterm256:
            Put(o, "48;5;");
            PutNumber(o, XtermOfPc.Of[bg]);
            return;
        case Palette::Ansi16:
        case Palette::Ansi8:
            PutNumber(o, 40 + AnsiOfPc[bg]);
            return;
    }
}

// Puts the ';' before a part of an SGR when one is in already.
void Separate(Out& o, bool& more) {
    if (more) Put(o, ';');
    more = true;
}

// The bright foregrounds of a PC terminal, or of one of eight colours, come as bold.
bool Bold(int attr) { return Mirror.Target.Colours == Palette::Ansi8 && (attr & 0x08); }

// One SGR from the colours last sent (from; -1 unknown) to attr. It names only what changes
// (blink taken away as 25 on a UTF-8 terminal), unless bold would have to go where it carries
// the bright colours, or blink on a PC terminal, which may not know 22 or 25: then it starts
// from 0, so that they never linger. Blink is left out where the terminal does not blink.
void PutAttribute(Out& o, int wanted, int last) {
    int attr = ShownAttr(wanted);
    int from = ShownAttr(last);
    bool pc = Mirror.Target.Speaks == Dialect::Cp437;
    bool whole = from < 0 || (pc && (from & 0x80) && !(attr & 0x80)) || (Bold(from) && !Bold(attr));
    // Bold carries the bright half of the foregrounds in eight colours.
    int fgBits = Mirror.Target.Colours == Palette::Ansi8 ? 0x07 : 0x0F;
    Put(o, "\x1b[");
    bool more = whole;
    if (whole) Put(o, '0');
    if (Bold(attr) && (whole || !Bold(from))) {
        Separate(o, more);
        Put(o, '1');
    }
    if (whole || (attr & fgBits) != (from & fgBits)) {
        Separate(o, more);
        PutForeground(o, attr & 0x0F);
    }
    if (whole || (attr & BgBits) != (from & BgBits)) {
        Separate(o, more);
        PutBackground(o, (attr & BgBits) >> 4);
    }
    if ((attr & 0x80) && (whole || !(from & 0x80))) {
        Separate(o, more);
        Put(o, '5');
    } else if (!whole && (from & 0x80) && !(attr & 0x80)) {
        Separate(o, more);
        Put(o, "25");
    }
    Put(o, 'm');
}

// The colours of cell, unless those last sent show it already.
void PutColours(Out& o, Cell cell) {
    if (PenShows(Mirror.LastAttr, cell)) return;
    PutAttribute(o, cell.Attr, Mirror.LastAttr);
    Mirror.LastAttr = cell.Attr;
}

void PutGlyph(Out& o, uint8_t b) {
    if (Mirror.Target.Speaks == Dialect::Cp437) {
        Put(o, static_cast<char>(cp437::Cp437Safe(b)));
        return;
    }
    char utf8[3];
    int n = cp437::GlyphUtf8(b, utf8);
    for (int i = 0; i < n; ++i) Put(o, utf8[i]);
}

// Blanks the next n cells in the colours last set; the cursor stays where it is. toEnd: the
// row's cells from there to its end are to be blanks, and the terminal has no columns past the
// model's, so the shorter erase to the end of the line does.
void PutErase(Out& o, int n, bool toEnd) {
    if (toEnd && Mirror.Target.Cols <= Width) {
        Put(o, "\x1b[K");
        return;
    }
    Put(o, "\x1b[");
    PutNumber(o, n);
    Put(o, 'X');
}

int ShownRows() { return Mirror.Target.Rows < Height ? Mirror.Target.Rows : Height; }
int ShownCols() { return Mirror.Target.Cols < Width ? Mirror.Target.Cols : Width; }

// A clear may fill the terminal in a colour when it erases in colour and every cell it has is a
// model cell (cells past the model keep the terminal's own colours).
bool ClearsInColour() {
    return Mirror.Target.Bce && Mirror.Target.Cols <= Width && Mirror.Target.Rows <= Height;
}

// Clears the terminal in its default colours: every row is then painted whole, and the cursor
// is unknown.
void PutClear(Out& o) {
    Put(o, ResetColours);
    Put(o, ClearBytes);
    for (int& known : Mirror.KnownCols) known = 0;
    Mirror.NeedClear = false;
    Mirror.LastAttr = -1;
    Mirror.CursorCol = Mirror.CursorRow = -1;
}

// The attribute of a blank in the background most blanks of the shown model rows from top have,
// or -1 when there are no blanks.
int CommonBlank(int top) {
    int count[8] = {};
    for (int t = 0; t < ShownRows(); ++t) {
        const Cell* model = RowCells(top + t + 1);
        for (int c = 0; c < ShownCols(); ++c)
            if (IsBlank(model[c])) ++count[(model[c].Attr & BgBits) >> 4];
    }
    int best = 0;
    for (int bg = 1; bg < 8; ++bg)
        if (count[bg] > count[best]) best = bg;
    return count[best] > 0 ? best << 4 | 0x07 : -1;
}

// Clears the terminal in the colours of blank attribute attr, where it erases in colour (those
// blanks are then shown already); in its default colours, as PutClear, when attr is -1.
void PutClearIn(Out& o, int attr) {
    if (attr < 0) {
        PutClear(o);
        return;
    }
    Cell blank{' ', static_cast<uint8_t>(attr)};
    PutAttribute(o, blank.Attr, -1);
    Put(o, ClearBytes);
    Mirror.LastAttr = attr;
    Mirror.NeedClear = false;
    Mirror.CursorCol = Mirror.CursorRow = -1;
    for (int t = 0; t < Height; ++t) {
        for (int c = 0; c < Width; ++c) Mirror.Front[t][c] = blank;
        Mirror.KnownCols[t] = t < ShownRows() ? ShownCols() : 0;
    }
}

// Terminal row t now shows cell in column c. The row's known part grows when it ended there.
void KeepCell(int t, int c, Cell cell) {
    Mirror.Front[t][c] = cell;
    if (Mirror.KnownCols[t] == c) Mirror.KnownCols[t] = c + 1;
}

// Terminal row t now shows cell in columns [c, c + n). The row's known part grows when it ended
// at one of them.
void KeepRun(int t, int c, int n, Cell cell) {
    for (int k = c; k < c + n; ++k) Mirror.Front[t][k] = cell;
    if (Mirror.KnownCols[t] >= c && Mirror.KnownCols[t] < c + n) Mirror.KnownCols[t] = c + n;
}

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
        if (src >= rows || Mirror.KnownCols[src] < cols) {
            n += cols;
            continue;
        }
        const Cell* model = RowCells(top + t + 1);
        for (int c = 0; c < cols; ++c)
            if (!SameLook(Mirror.Front[src][c], model[c])) ++n;
    }
    return n;
}

// How many rows to scroll the terminal up before the cells are compared, or 0. The terminal's
// rows move up with the model's scrolls and with the view moving down.
int ScrollFor(int top) {
    int rows = ShownRows();
    // Below the shown rows the terminal has more: scrolling then needs a scroll region, which
    // a PC or bulletin-board terminal may not know.
    if (rows < Mirror.Target.Rows && Mirror.Target.Speaks == Dialect::Cp437) return 0;
    uint32_t scrolled = ScrollCount() - Mirror.Scrolls;
    if (scrolled >= static_cast<uint32_t>(Height)) return 0;
    int shift = static_cast<int>(scrolled) + top - Mirror.ViewTop;
    if (shift <= 0 || shift >= rows) return 0;
    return Mismatches(shift, top) + ScrollCostCells < Mismatches(0, top) ? shift : 0;
}

// Line feeds on the bottom shown row scroll it up; the rows that come in are blank in the
// terminal's default colours (reset first, so columns past the model stay plain), so they are
// painted whole afterwards.
void PutScroll(Out& o, int shift) {
    int rows = ShownRows();
    bool region = rows < Mirror.Target.Rows;
    Put(o, ResetColours);
    Mirror.LastAttr = -1;
    if (region) {
        Put(o, "\x1b[1;");
        PutNumber(o, rows);
        Put(o, 'r');
    }
    PutCursorMove(o, 0, rows - 1);
    for (int i = 0; i < shift; ++i) Put(o, '\n');
    if (region) Put(o, "\x1b[r");  // moves the cursor home on some terminals
    Mirror.CursorCol = Mirror.CursorRow = -1;
    for (int t = 0; t + shift < rows; ++t) {
        for (int c = 0; c < Width; ++c) Mirror.Front[t][c] = Mirror.Front[t + shift][c];
        Mirror.KnownCols[t] = Mirror.KnownCols[t + shift];
    }
    for (int t = rows - shift; t < rows; ++t) Mirror.KnownCols[t] = 0;
}

// How many cells from column c of terminal row t on are blanks in the background of cell c, up
// to the last that the terminal does not show yet; toEnd tells whether the blanks go on to the
// end of the row. Only on UTF-8 terminals that erase in colour: a PC or bulletin-board terminal
// may not know the erase, and elsewhere an erased cell may take the terminal's own default
// colours.
int BlankRun(const Cell* model, int c, int t, int cols, bool& toEnd) {
    toEnd = false;
    if (Mirror.Target.Speaks != Dialect::Utf8 || !Mirror.Target.Bce || !IsBlank(model[c])) return 0;
    int n = 1;
    while (c + n < cols && SameLook(model[c + n], model[c])) ++n;
    toEnd = c + n == cols;
    while (n > 1 && c + n - 1 < Mirror.KnownCols[t] &&
           SameLook(Mirror.Front[t][c + n - 1], model[c + n - 1]))
        --n;
    return n;
}

// Moves the terminal's cursor to column c of terminal row t. Along the same row, a short gap is
// crossed by sending its cells again when they show what the model holds in the colours already
// set (nothing changes on the screen, and it is cheaper than a move), else by a move forward.
void PutMoveAlong(Out& o, const Cell* model, int c, int t) {
    int from = Mirror.CursorCol;
    if (Mirror.CursorRow != t || from < 0 || from >= c) {
        PutMoveFromCursor(o, c, t);
        return;
    }
    constexpr int GapBytes = 4;  // a forward move costs 3 to 5 bytes
    int cost = 0;
    bool resend = true;
    char glyph[4];
    for (int g = from; g < c && resend; ++g) {
        bool same = g < Mirror.KnownCols[t] && SameLook(Mirror.Front[t][g], model[g]) &&
                    PenShows(Mirror.LastAttr, model[g]);
        cost += Mirror.Target.Speaks == Dialect::Cp437 ? 1 : cp437::GlyphUtf8(model[g].Char, glyph);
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

// The update being built, beside its bytes. Apart from them, so that it stays in registers.
struct Update {
    int Rows;    // model rows shown: the terminal's, at most Height
    int Cols;    // model columns shown
    int Top;     // 0-based model row shown on the terminal's first row
    bool Jumps;  // cells are drawn away from the cursor: in a long update it is hidden meanwhile
};

// The start of an update: a terminal whose content is unknown is cleared (autowrap off again too:
// it may have been reset behind us), else scrolled when that saves cells. The front buffer then
// matches the view and the model's scrolls.
void StartUpdate(Out& o, Update& u) {
    if (Mirror.NeedClear) {
        u.Jumps = true;
        PutClearIn(o, ClearsInColour() ? CommonBlank(u.Top) : -1);
    } else if (int shift = ScrollFor(u.Top)) {
        u.Jumps = true;
        PutScroll(o, shift);
    }
    Mirror.ViewTop = u.Top;
    Mirror.Scrolls = ScrollCount();
}

// Sends cell, model[c], to column c of terminal row t: the cursor moved there, the colours, then
// one erase for a long run of blanks or else the glyph. Returns how many cells it sent.
int PutChange(Out& o, Update& u, const Cell* model, Cell cell, int c, int t) {
    // A glyph that lands where the cursor stands (an echo) needs no hidden cursor; a jump does.
    if (Mirror.CursorCol != c || Mirror.CursorRow != t) {
        u.Jumps = true;
        PutMoveAlong(o, model, c, t);
    }
    PutColours(o, cell);
    bool toEnd;
    int run = BlankRun(model, c, t, u.Cols, toEnd);
    // Three bytes of an erase to the line's end cost no more than the blanks, and keep the cursor.
    if (run >= MinEraseRun || (run >= 3 && toEnd && Mirror.Target.Cols <= Width)) {
        PutErase(o, run, toEnd);
        KeepRun(t, c, run, cell);
        Mirror.CursorCol = c;
        Mirror.CursorRow = t;
        return run;
    }
    PutGlyph(o, cell.Char);
    KeepCell(t, c, cell);
    // Without autowrap a glyph in the last column leaves the cursor where terminals disagree:
    // the next cell needs a move.
    Mirror.CursorCol = c + 1 < Mirror.Target.Cols ? c + 1 : -1;
    Mirror.CursorRow = t;
    return 1;
}

// Sends what differs on terminal row t. Returns false once the update is full: the cells left
// stay different in the front buffer and go with the next update.
bool PutRowChanges(Out& o, Update& u, int t) {
    const Cell* model =
        Mirror.NoticeShown && t == u.Rows - 1 ? Mirror.Notice : RowCells(u.Top + t + 1);
    int known = Mirror.KnownCols[t];
    for (int c = 0; c < u.Cols; ++c) {
        Cell cell = model[c];
        if (c < known && SameLook(Mirror.Front[t][c], cell)) continue;
        if (!Room(o, MaxCellBytes + MaxEndBytes)) return false;
        c += PutChange(o, u, model, cell, c, t) - 1;
    }
    return true;
}

// The bells drawn since the last update, as many as an update has room for.
void PutBells(Out& o) {
    int bells = TakeBells();
    for (int i = 0; i < bells && i < MaxBells; ++i) Put(o, '\a');
}

// The terminal's cursor to the model's, or to the last shown column when the model's is past it.
void PlaceCursor(Out& o, const Update& u) {
    int col = CursorColumn() - 1;
    if (col >= u.Cols) col = u.Cols - 1;
    int row = CursorRow() - 1 - u.Top;
    if (Mirror.CursorCol == col && Mirror.CursorRow == row) return;
    PutMoveAlong(o, RowCells(u.Top + row + 1), col, row);
    Mirror.CursorCol = col;
    Mirror.CursorRow = row;
}

// The end of an update, built from HideCursorLength on: the cursor hidden in front of a long one
// that jumps and shown again after it; else the update moved down over the room left for the hide.
void EndUpdate(Out& o, const Update& u) {
    int body = o.Length - HideCursorLength;
    if (u.Jumps && body > HideCursorBytes) {
        memcpy(o.Bytes, HideCursor, HideCursorLength);
        Put(o, ShowCursor);
        return;
    }
    memmove(o.Bytes, o.Bytes + HideCursorLength, static_cast<size_t>(body));
    o.Length = body;
}

}  // namespace

void SetNotice(const char* text, uint8_t attr) {
    int n = 0;
    for (; text && text[n] && n < Width; ++n)
        Mirror.Notice[n] = Cell{static_cast<uint8_t>(text[n]), attr};
    for (; n < Width; ++n) Mirror.Notice[n] = Cell{' ', attr};
    Mirror.NoticeShown = true;
}

void ClearNotice() { Mirror.NoticeShown = false; }

void ResetRenderer(RenderTarget target) {
    if (target.Cols < 1 || target.Rows < 1) {
        target.Cols = Width;
        target.Rows = Height;
    }
    if (target.Speaks != Dialect::Utf8) target.Colours = Palette::Ansi8;
    Mirror.Target = target;
    for (int& known : Mirror.KnownCols) known = 0;
    Mirror.NeedClear = true;
    Mirror.LastAttr = -1;
    Mirror.CursorCol = Mirror.CursorRow = -1;
    Mirror.ViewTop = 0;
    Mirror.Scrolls = ScrollCount();
}

int RenderClear(char* out, int capacity) {
    Out o{out, 0, capacity};
    // In the PC's own start: blank, light grey on black.
    PutClearIn(o, ClearsInColour() ? 0x07 : -1);
    return o.Length;
}

int RenderUpdate(char* out, int capacity) {
    Out o{out, HideCursorLength, capacity};
    if (!Room(o, MaxStartBytes + MaxEndBytes)) return 0;
    Update u{ShownRows(), ShownCols(), ViewTopFor(CursorRow() - 1), false};
    StartUpdate(o, u);
    for (int t = 0; t < u.Rows && PutRowChanges(o, u, t); ++t) {
    }
    PutBells(o);
    PlaceCursor(o, u);
    EndUpdate(o, u);
    return o.Length;
}

}  // namespace console
