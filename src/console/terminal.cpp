// The caller's terminal on its line. The renderer builds each update's bytes into this module's
// buffer; the line carries them (framed, on a telnet line) and they leave in one write()
// whenever it takes them all. The terminal is given back, whole, on every way out.
#include "console/terminal.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <termios.h>

#include <climits>

#include "console/renderer.h"
#include "console/screen.h"
#include "line/line.h"
#include "os/os.h"
#include "run/stop.h"

namespace console {

namespace {

// A TERM name, or a family of them.
struct TermName {
    const char* Name;
    bool Variants;  // NAME-anything is the same kind
};

// TERM names of PC and bulletin-board terminals, which take code page 437 bytes. Variants
// ("ansi-m", "pcansi-25", "scoansi-new") count too, except for cons25, whose variants name
// other character sets (cons25-koi8-r, cons25-iso8859).
constexpr TermName PcTerminals[] = {
    {"ansi", true},    {"ansi-bbs", false}, {"pc3", true},      {"pcansi", true},
    {"cons25", false}, {"scoansi", true},   {"syncterm", true},
};
constexpr const char* Cp437Codesets[] = {"CP437", "IBM437"};

// TERM names of the VT terminals, which have eight colours: 90-97 may show nothing there, but bold
// brightens the eight. xterm and the terminals that call themselves xterm (PuTTY, VTE, Konsole,
// web terminals) show 90-97, and draw bold in a bold font that changes the shades and the double
// lines, so they are given the sixteen.
constexpr TermName EightColours[] = {
    {"vt100", true}, {"vt102", true}, {"vt220", true},
    {"vt320", true}, {"vt420", true}, {"vt520", true},
};

// TERM names of rxvt and its kin, which show blink on a colour background as a bright background
// that never blinks: a blinking cell is sent steady there, so its background is the PC's.
constexpr TermName SteadyBlink[] = {{"rxvt", true}};

// TERM names of terminals known to fill erased cells with the current background colour. Any
// other (GNU screen by default, a name not known here) may fill them with its own default
// colours, so blanks are drawn there as glyphs. libvterm-based terminals call themselves xterm.
constexpr TermName ErasesInColour[] = {
    {"xterm", true}, {"tmux", true},    {"linux", true},     {"rxvt", true},    {"vte", true},
    {"gnome", true}, {"konsole", true}, {"alacritty", true}, {"kitty", true},   {"foot", true},
    {"st", true},    {"putty", true},   {"wezterm", true},   {"ansi", true},    {"ansi-bbs", false},
    {"pc3", true},   {"pcansi", true},  {"cons25", true},    {"scoansi", true}, {"syncterm", true},
};

// Colours reset, autowrap on, cursor shown: the terminal as a shell expects it. No 0xFF: it
// needs no framing.
constexpr const char RestoreBytes[] = "\x1b[0m\x1b[?7h\x1b[?25h";
constexpr int RestoreTail = sizeof RestoreBytes - 1;
// The last update and the restore leave together, and the line has room for both.
constexpr int BufferSize = MaxUpdateBytes + RestoreTail;
static_assert(BufferSize <= line::MaxCarryBytes);

struct TerminalState {
    bool Claimed;         // the terminal is the form's (from its settings saved, or the first
                          // screen on a socket): given back on every way out
    bool Shown;           // a screen was opened on it: there is a last screen to hold
    bool KeyInHold;       // the hold's key came
    RenderTarget Target;  // the size and dialect the renderer was last given
    char Buffer[BufferSize];
};

constinit TerminalState Terminal{};

// Sends what is left of an update. On an error other than EINTR the rest is given up and the
// terminal's content counts as unknown. Returns whether all of it went.
bool Flush() {
    if (line::FinishSending()) return true;
    ResetRenderer(Terminal.Target);
    return false;
}

// Sends Buffer[0, length), built after the Flush that emptied it, as the line carries it.
// Returns whether all of it went.
bool Send(int length) {
    const char* wire = nullptr;
    int n = line::CurrentLine().Carry(Terminal.Buffer, length, &wire);
    if (line::SendOnLine(wire, n)) return true;
    ResetRenderer(Terminal.Target);
    return false;
}

// Copies s into Buffer from at on, and returns where it ends.
int Append(int at, const char* s) {
    while (*s) Terminal.Buffer[at++] = *s++;
    return at;
}

// t at the caller's size, Width x Height when its line tells none.
RenderTarget SizedTarget(RenderTarget t) {
    int cols = 0;
    int rows = 0;
    if (line::CurrentLine().Size(&cols, &rows) && cols > 0 && rows > 0) {
        t.Cols = cols;
        t.Rows = rows;
    } else {
        t.Cols = Width;
        t.Rows = Height;
    }
    return t;
}

// The terminal's content is unknown: the renderer starts again on target.
void Invalidate(RenderTarget target) {
    Terminal.Target = target;
    ResetRenderer(target);
}

// The screen, opened on the claimed line and cleared.
void OpenScreen(RenderTarget target) {
    Terminal.Claimed = true;
    Terminal.Shown = true;
    Invalidate(SizedTarget(target));
    Flush();
    Send(RenderClear(Terminal.Buffer, BufferSize));
}

template <int N>
bool Names(const TermName (&table)[N], const char* term) {
    for (const TermName& t : table) {
        int n = 0;
        while (t.Name[n] && term[n] == t.Name[n]) ++n;
        if (t.Name[n]) continue;
        if (term[n] == 0 || (t.Variants && term[n] == '-' && term[n + 1] != 0)) return true;
    }
    return false;
}

// The caller's data in the hold: a key ends it. A resize or a terminal type changes nothing on a
// screen that is no longer drawn.
void KeyInHold(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i)
        if (bytes[i] != 0) Terminal.KeyInHold = true;
}
void ResizedInHold() {}
void RetypedInHold(const char*) {}

constexpr line::LineEvents HoldEvents{
    .Data = KeyInHold,
    .Resized = ResizedInHold,
    .Retyped = RetypedInHold,
};

// GNU screen's own names: screen, screen.xterm-256color, screen-256color, ...
bool IsScreen(const char* term) {
    constexpr char Name[] = "screen";
    int n = 0;
    while (Name[n] && term[n] == Name[n]) ++n;
    return !Name[n] && (term[n] == 0 || term[n] == '.' || term[n] == '-');
}

}  // namespace

bool CanPlaceCursor(const char* term) { return !term || strcmp(term, "dumb") != 0; }

Dialect ChooseDialect(const char* term, const char* codeset) {
    if (term && Names(PcTerminals, term)) return Dialect::Cp437;
    if (codeset)
        for (const char* name : Cp437Codesets)
            if (strcasecmp(codeset, name) == 0) return Dialect::Cp437;
    return Dialect::Utf8;
}

Palette ChoosePalette(const char* colorterm, const char* term, const char* sty, Dialect dialect) {
    if (dialect != Dialect::Utf8) return Palette::Ansi8;
    bool shown = colorterm && !sty && !(term && IsScreen(term));
    if (shown && (strcmp(colorterm, "truecolor") == 0 || strcmp(colorterm, "24bit") == 0))
        return Palette::Rgb;
    if (!term) return Palette::Ansi16;
    constexpr char Suffix[] = "256color";
    size_t n = strlen(term);
    if (n >= sizeof Suffix - 1 && strcmp(term + n - (sizeof Suffix - 1), Suffix) == 0)
        return Palette::Xterm256;
    return Names(EightColours, term) ? Palette::Ansi8 : Palette::Ansi16;
}

// GNU screen may be told a TERM of its outer terminal's yet erase in its own default colours.
bool ChooseBce(const char* term, const char* sty) {
    return !sty && term && Names(ErasesInColour, term);
}

bool ChooseBlink(const char* term) { return !term || !Names(SteadyBlink, term); }

int OpenTerminal(int inFd, int outFd, Dialect dialect, Palette colours, bool bce, bool blinks) {
    if (Terminal.Claimed) RestoreTerminal();
    if (int err = line::ClaimLine(line::TerminalLine, inFd, outFd)) return err;
    // What to give back is recorded before anything changes, so a crash in between restores it.
    Terminal.Claimed = true;
    if (int err = line::TerminalLine.Settle(line::LineSettings::Raw, TCSADRAIN)) {
        Terminal.Claimed = false;
        return err;
    }
    line::MakeNonBlocking();
    OpenScreen({Width, Height, dialect, colours, bce, blinks});
    return 0;
}

int ClaimSocketLine(const line::Line& kind, int fd, line::LineWait wait, const char** type) {
    if (int err = line::ClaimLine(kind, fd, fd)) return err;
    Terminal.Target = {Width, Height, Dialect::Cp437, Palette::Ansi8, true, true};
    *type = kind.AwaitCaller(wait);
    return 0;
}

void OpenCallersScreen(Dialect dialect, Palette colours, bool bce, bool blinks) {
    OpenScreen({Width, Height, dialect, colours, bce, blinks});
}

void RetargetScreen(Dialect dialect, Palette colours, bool bce, bool blinks) {
    Invalidate(SizedTarget({Width, Height, dialect, colours, bce, blinks}));
}

void UpdateTerminal() {
    if (!Terminal.Claimed) return;
    Flush();  // the rest of an update that a stop request cut short
    Send(RenderUpdate(Terminal.Buffer, BufferSize));
}

// The last update and the restore did not reach the terminal in time, and the line dropped what
// it had not taken: the terminal may have read part of an update, with autowrap off and the
// cursor hidden. So the last bytes it reads give it back whole: the screen painted again and the
// restore where the room the drop made takes them, otherwise the restore alone. Nothing here
// waits. (A terminal whose output is held by flow control takes nothing at all, and keeps what it
// last read.)
void GiveBackWhole() {
    ResetRenderer(Terminal.Target);
    if (line::WriteNow(
            Terminal.Buffer,
            Append(RenderUpdate(Terminal.Buffer, BufferSize - RestoreTail), RestoreBytes)))
        return;
    line::CurrentLine().DropOutput();
    line::WriteNow(RestoreBytes, RestoreTail);
}

void RestoreTerminal() {
    if (!Terminal.Claimed) return;
    const line::Line& kind = line::CurrentLine();
    Flush();
    // Flow control first, so the notice of it goes ahead of the last screen, not after it.
    kind.Settle(line::LineSettings::RawWithFlow, TCSANOW);
    // When all of this goes, the terminal is whole: after a give-up it is a full repaint, whose
    // first escape cuts short any sequence left unfinished.
    bool whole =
        Send(Append(RenderUpdate(Terminal.Buffer, BufferSize - RestoreTail), RestoreBytes));
    if (!whole && kind.DropOutput()) GiveBackWhole();
    // A terminal that did not read would keep a drain waiting without end.
    kind.Settle(line::LineSettings::AsFound, whole ? TCSADRAIN : TCSANOW);
    line::GiveBackFlags();
    Terminal.Claimed = false;
}

void HoldScreen(int64_t holdMs) {
    if (!Terminal.Shown || holdMs <= 0 || line::TerminalInFd() < 0) return;
    const line::Line& kind = line::CurrentLine();
    kind.Listen(HoldEvents);
    kind.Settle(line::LineSettings::Raw, TCSANOW);
    Terminal.KeyInHold = false;
    int64_t until = os::NowMs() + holdMs;
    while (!Terminal.KeyInHold) {
        int64_t left = until - os::NowMs();
        if (left <= 0) break;
        if (run::HoldWait(line::TerminalInFd(),
                          left < INT_MAX ? static_cast<int>(left) : INT_MAX) <= 0)
            break;
        ssize_t n = kind.Read(line::LineReadChunk);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the line is gone
    }
    kind.DropInput();
    kind.Settle(line::LineSettings::AsFound, TCSANOW);
}

void SuspendTerminal() {
    if (!Terminal.Claimed || !line::CurrentLine().Suspends) return;
    UpdateTerminal();
    Flush();
    Send(Append(0, RestoreBytes));
    line::CurrentLine().Settle(line::LineSettings::AsFound, TCSADRAIN);
}

// Only async-signal-safe calls: a crash may come in the middle of anything.
void EmergencyRestore() {
    // A socket's line is claimed (and its writes made non-blocking) before the screen opens, while
    // the caller is asked about its terminal: the line's own part holds from its claim on.
    if (!Terminal.Claimed) {
        if (line::TerminalInFd() >= 0) line::CurrentLine().EmergencyRestore();
        return;
    }
    const line::Line& kind = line::CurrentLine();
    // A terminal that takes no more may have room for none of it: where the line can drop what it
    // has not taken, the restore goes alone.
    if (!line::WriteNow(RestoreBytes, RestoreTail) && kind.DropOutput())
        line::WriteNow(RestoreBytes, RestoreTail);
    kind.EmergencyRestore();
    Terminal.Claimed = false;
}

void RetakeTerminal() {
    if (!Terminal.Claimed || !line::CurrentLine().Suspends) return;
    line::CurrentLine().Settle(line::LineSettings::Raw, TCSADRAIN);
    InvalidateTerminal();
    UpdateTerminal();
}

void InvalidateTerminal() {
    Invalidate(Terminal.Claimed ? SizedTarget(Terminal.Target) : Terminal.Target);
}

Dialect TerminalDialect() { return Terminal.Target.Speaks; }
int TerminalCols() { return Terminal.Target.Cols; }
int TerminalRows() { return Terminal.Target.Rows; }

}  // namespace console
