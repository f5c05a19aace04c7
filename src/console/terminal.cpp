// The terminal as a device. Its settings are saved before anything changes and given back
// exactly on every way out; writes are non-blocking, so a terminal that stops reading never
// stops the run from seeing keys and signals. The renderer builds each update's bytes into this
// module's buffer; they leave in one write() whenever the terminal takes them all.
#include "console/terminal.h"
#include "os/os.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "console/renderer.h"
#include "console/screen.h"
#include "console/telnet.h"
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

// TERM names of terminals of eight colours, where 90-97 may show nothing but bold brightens the
// eight: xterm's own names for them (web terminals such as shellinabox say xterm too) and the
// VT terminals.
constexpr TermName EightColours[] = {
    {"xterm", false}, {"xterm-color", false}, {"xterm-basic", false},
    {"vt100", true},  {"vt102", true},        {"vt220", true},
    {"vt320", true},  {"vt420", true},        {"vt520", true},
};

// TERM names of terminals known to fill erased cells with the current background colour. Any
// other (GNU screen by default, a name not known here) may fill them with its own default
// colours, so blanks are drawn there as glyphs. libvterm-based terminals call themselves xterm.
constexpr TermName ErasesInColour[] = {
    {"xterm", true}, {"tmux", true},    {"linux", true},     {"rxvt", true},    {"vte", true},
    {"gnome", true}, {"konsole", true}, {"alacritty", true}, {"kitty", true},   {"foot", true},
    {"st", true},    {"putty", true},   {"wezterm", true},   {"ansi", true},    {"ansi-bbs", false},
    {"pc3", true},   {"pcansi", true},  {"cons25", true},    {"scoansi", true}, {"syncterm", true},
};

// Colours reset, autowrap on, cursor shown: the terminal as a shell expects it.
constexpr const char RestoreBytes[] = "\x1b[0m\x1b[?7h\x1b[?25h";
constexpr int RestoreTail = sizeof RestoreBytes - 1;
// The last update and the restore leave together.
constexpr int BufferSize = MaxUpdateBytes + RestoreTail;
// On a caller's socket an update leaves framed: every 0xFF doubled, after any negotiation
// answers still to go.
constexpr int WireSize = 2 * BufferSize + TelnetControlCapacity;

struct TerminalState {
    bool Open;
    bool Opened;  // ever opened: the descriptors mean something
    bool Telnet;  // a caller's socket, the server's side of a telnet conversation; else a tty
    int InFd;
    int OutFd;
    termios Saved;        // as found, given back exactly
    int SavedFlags;       // the descriptor's status flags as found (writes are made non-blocking)
    OutputWait Wait;      // while output is blocked: looks at keys and signals
    RenderTarget Target;  // the size and dialect the renderer was last given

    // The update being sent: Out[SendPos, SendEnd) has still to reach the terminal. Out is
    // Buffer on a tty, Wire on a socket.
    int SendPos;
    int SendEnd;
    char* Out;
    char Buffer[BufferSize];
    char Wire[WireSize];
};

constinit TerminalState Tty{};

// The terminal takes no more for now (a stalled line, flow control). While the run goes on, the
// console's wait looks at keys and signals meanwhile, so a Ctrl-Break is not lost and nothing
// spins; a stop waits until its deadline, and the first clear (before the console's wait is in
// place) as long. Returns false to give up.
bool WaitWritable() {
    if (Tty.Wait && !run::Stopping()) {
        Tty.Wait(Tty.OutFd);
        return true;
    }
    pollfd out{Tty.OutFd, POLLOUT, 0};
    int r;
    while ((r = os::Poll(&out, 1, run::StopTimeLeftMs())) < 0 && errno == EINTR) {
    }
    return r > 0 && !(out.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Sends Buffer[SendPos, SendEnd). Progress lives in the state, so an update cut short by a
// stop request is finished by the stop's own update. On an error other than EINTR the rest is
// given up and the terminal's content counts as unknown. Returns whether all of it went.
bool Flush() {
    bool whole = true;
    while (Tty.SendPos < Tty.SendEnd) {
        size_t left = static_cast<size_t>(Tty.SendEnd - Tty.SendPos);
        ssize_t n = os::Write(Tty.OutFd, Tty.Out + Tty.SendPos, left);
        if (n > 0) {
            Tty.SendPos += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            run::ActOnStopRequest();
        } else if (n < 0 && errno == EAGAIN && WaitWritable()) {
            continue;
        } else {
            ResetRenderer(Tty.Target);
            whole = false;
            break;
        }
    }
    Tty.SendPos = Tty.SendEnd = 0;
    return whole;
}

// Sends Buffer[0, length), built after the Flush that emptied it; on a socket framed, with the
// negotiation answers still to go ahead of it. Returns whether all of it went.
bool Send(int length) {
    if (Tty.Telnet) {
        Tty.Out = Tty.Wire;
        length = TelnetFrame(Tty.Buffer, length, Tty.Wire);
    } else {
        Tty.Out = Tty.Buffer;
    }
    Tty.SendPos = 0;
    Tty.SendEnd = length;
    return Flush();
}

// Writes what the terminal takes at once, without waiting; true when it took all of it.
bool WriteNow(const char* p, int n) {
    while (n > 0) {
        ssize_t w = os::Write(Tty.OutFd, p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<int>(w);
    }
    return true;
}

// Copies s into Buffer from at on, and returns where it ends.
int Append(int at, const char* s) {
    while (*s) Tty.Buffer[at++] = *s++;
    return at;
}

// A drain waits for the terminal to read what it was sent; in a stop that wait ends at the stop's
// deadline, and the settings are then given back at once.
int SetAttributes(const termios& t, int when = TCSADRAIN) {
    if (Tty.Telnet) return 0;  // a socket has no settings: the telnet options stand for them
    bool waits = when == TCSADRAIN && run::Stopping();
    if (waits) run::BeginWait();
    int err = 0;
    while (os::SetAttributes(Tty.InFd, when, &t) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
        if (waits && !run::KeepWaiting()) when = TCSANOW;
    }
    if (waits) run::EndWait();
    return err;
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

// Raw as before, but with the terminal's own flow control back. A pty's reader in packet mode
// (a telnet server) is told of a flow-control change ahead of any output it has not read yet; given
// last, after the final screen, the notice can come to it alone just as the program ends, and a
// server that ends the call then drops the final screen unread.
termios RawWithFlowFrom(const termios& saved) {
    termios t = RawFrom(saved);
    t.c_iflag |= saved.c_iflag & static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    return t;
}

// t at the terminal's size, Width x Height when it tells none.
RenderTarget SizedTarget(RenderTarget t) {
    winsize ws{};
    if (Tty.Telnet) {
        const TelnetCaller& caller = TelnetCallerSeen();
        ws.ws_col = static_cast<unsigned short>(caller.Cols);
        ws.ws_row = static_cast<unsigned short>(caller.Rows);
    }
    if ((Tty.Telnet || os::WindowSize(Tty.OutFd, &ws) == 0) && ws.ws_col > 0 && ws.ws_row > 0) {
        t.Cols = ws.ws_col;
        t.Rows = ws.ws_row;
    } else {
        t.Cols = Width;
        t.Rows = Height;
    }
    return t;
}

// The terminal's content is unknown: the renderer starts again on target.
void Invalidate(RenderTarget target) {
    Tty.Target = target;
    ResetRenderer(target);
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

bool ChooseBce(const char* term) { return term && Names(ErasesInColour, term); }

int OpenTerminal(int inFd, int outFd, Dialect dialect, Palette colours, bool bce) {
    if (Tty.Open) RestoreTerminal();
    termios saved;
    if (os::GetAttributes(inFd, &saved) != 0) return errno;
    Tty.InFd = inFd;
    Tty.OutFd = outFd;
    // What to give back is recorded before anything changes, so a crash in between restores it.
    Tty.Saved = saved;
    Tty.SavedFlags = os::GetFlags(outFd);
    Tty.Open = Tty.Opened = true;
    if (int err = SetAttributes(RawFrom(saved))) {
        Tty.Open = false;
        return err;
    }
    if (Tty.SavedFlags != -1) os::SetFlags(outFd, Tty.SavedFlags | O_NONBLOCK);
    Invalidate(SizedTarget({Width, Height, dialect, colours, bce}));
    Flush();
    Send(RenderClear(Tty.Buffer, BufferSize));
    return 0;
}

int BeginTelnet(int fd, TelnetData data) {
    if (!StartTelnet(data)) return ENOMEM;
    Tty.InFd = Tty.OutFd = fd;
    Tty.Telnet = Tty.Opened = true;
    Tty.SavedFlags = os::GetFlags(fd);
    if (Tty.SavedFlags != -1) os::SetFlags(fd, Tty.SavedFlags | O_NONBLOCK);
    Tty.Target = {Width, Height, Dialect::Cp437, Palette::Ansi8, true};
    SendTelnetControl();
    return 0;
}

void SendTelnetControl() {
    if (!Tty.Telnet) return;
    Flush();
    Send(0);
}

void RetargetTelnetScreen(Dialect dialect, Palette colours, bool bce) {
    Invalidate(SizedTarget({Width, Height, dialect, colours, bce}));
}

void OpenTelnetScreen(Dialect dialect, Palette colours, bool bce) {
    Tty.Open = true;
    Invalidate(SizedTarget({Width, Height, dialect, colours, bce}));
    Flush();
    Send(RenderClear(Tty.Buffer, BufferSize));
}

bool TerminalIsTelnet() { return Tty.Telnet; }

void EndCall() {
    if (!Tty.Telnet || !Tty.Opened) return;
    os::Shutdown(Tty.OutFd, SHUT_WR);
    // Read to the caller's end, so that nothing it sent is left unread when the socket closes:
    // the kernel would answer that with a reset, which may cost the caller what it has not read
    // yet.
    char scratch[512];
    for (;;) {
        int left = run::StopTimeLeftMs();
        if (left <= 0) break;
        pollfd in{Tty.InFd, POLLIN, 0};
        int r = os::Poll(&in, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = os::Read(Tty.InFd, scratch, sizeof scratch);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
    }
    os::Close(Tty.InFd);
    Tty.Opened = false;
}

void UpdateTerminal() {
    if (!Tty.Open) return;
    Flush();  // the rest of an update that a stop request cut short
    Send(RenderUpdate(Tty.Buffer, BufferSize));
}

// The last update and the restore did not reach the terminal in time: it may have read part of a
// frame, with autowrap off and the cursor hidden. What it has not taken is dropped, so the last
// bytes it reads give it back whole: the screen painted again and the restore where the room the
// drop made takes them, otherwise the restore alone. Nothing here waits. (A terminal whose output
// is held by flow control takes nothing at all, and keeps what it last read.)
void GiveBackWhole() {
    os::FlushQueue(Tty.OutFd, TCOFLUSH);
    ResetRenderer(Tty.Target);
    if (WriteNow(Tty.Buffer,
                 Append(RenderUpdate(Tty.Buffer, BufferSize - RestoreTail), RestoreBytes)))
        return;
    os::FlushQueue(Tty.OutFd, TCOFLUSH);
    WriteNow(RestoreBytes, RestoreTail);
}

void RestoreTerminal() {
    if (!Tty.Open) return;
    Flush();
    // Flow control first, so the notice of it goes ahead of the last screen, not after it.
    SetAttributes(RawWithFlowFrom(Tty.Saved), TCSANOW);
    // When all of this goes, the terminal is whole: after a give-up it is a full repaint, whose
    // first escape cuts short any sequence left unfinished.
    bool whole = Send(Append(RenderUpdate(Tty.Buffer, BufferSize - RestoreTail), RestoreBytes));
    // What a socket has queued cannot be dropped: a caller that reads nothing gets nothing more.
    if (!whole && !Tty.Telnet) GiveBackWhole();
    // A terminal that did not read would keep a drain waiting without end.
    SetAttributes(Tty.Saved, whole ? TCSADRAIN : TCSANOW);
    if (Tty.SavedFlags != -1) os::SetFlags(Tty.OutFd, Tty.SavedFlags);
    Tty.Open = false;
}

void SuspendTerminal() {
    if (!Tty.Open || Tty.Telnet) return;
    UpdateTerminal();
    Flush();
    Send(Append(0, RestoreBytes));
    SetAttributes(Tty.Saved);
}

// Only async-signal-safe calls: a crash may come in the middle of anything.
void EmergencyRestore() {
    if (!Tty.Open) return;
    if (Tty.Telnet) {
        WriteNow(RestoreBytes, RestoreTail);
        Tty.Open = false;
        return;
    }
    // A terminal that takes no more may have room for none of it: what it has not taken is
    // dropped, and the restore goes alone (tcflush is async-signal-safe too).
    if (!WriteNow(RestoreBytes, RestoreTail)) {
        os::FlushQueue(Tty.OutFd, TCOFLUSH);
        WriteNow(RestoreBytes, RestoreTail);
    }
    os::SetAttributes(Tty.InFd, TCSANOW, &Tty.Saved);
    if (Tty.SavedFlags != -1) os::SetFlags(Tty.OutFd, Tty.SavedFlags);
    Tty.Open = false;
}

void SetOutputWait(OutputWait wait) { Tty.Wait = wait; }

void RetakeTerminal() {
    if (!Tty.Open || Tty.Telnet) return;
    SetAttributes(RawFrom(Tty.Saved));
    InvalidateTerminal();
    UpdateTerminal();
}

void InvalidateTerminal() { Invalidate(Tty.Open ? SizedTarget(Tty.Target) : Tty.Target); }

int TerminalInFd() { return Tty.Opened ? Tty.InFd : -1; }
Dialect TerminalDialect() { return Tty.Target.Speaks; }
int TerminalCols() { return Tty.Target.Cols; }
int TerminalRows() { return Tty.Target.Rows; }

}  // namespace console
