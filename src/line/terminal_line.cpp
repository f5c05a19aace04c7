// TerminalLine: the caller's terminal is a terminal device (/dev/tty, or a pty a server stands
// behind). Its settings are recorded before anything changes and given back exactly; the
// screen (console/terminal.cpp) says when.
#include "line/line.h"
#include "os/os.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include "run/stop.h"

namespace line {

namespace {

struct TtyState {
    termios Saved;  // as found, given back exactly
    LineEvents Events;
};

constinit TtyState Tty{};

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

int Claim(int inFd, int outFd) {
    termios saved;
    if (os::GetAttributes(inFd, &saved) != 0) return errno;
    TakeDescriptors(inFd, outFd);
    Tty.Saved = saved;
    return 0;
}

const char* AwaitCaller(LineWait) { return nullptr; }
void Listen(const LineEvents& events) { Tty.Events = events; }

ssize_t Read(int room) {
    uint8_t bytes[LineReadChunk];
    ssize_t n = os::Read(TerminalInFd(), bytes, static_cast<size_t>(room));
    if (n > 0 && Tty.Events.Data) Tty.Events.Data(bytes, static_cast<int>(n));
    return n;
}

int Carry(const char* update, int length, const char** wire) {
    *wire = update;
    return length;
}

bool Size(int* cols, int* rows) {
    winsize ws{};
    if (os::WindowSize(LineOutFd(), &ws) != 0) return false;
    *cols = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

// A drain waits for the terminal to read what it was sent; in a stop that wait ends at the stop's
// deadline, and the settings are then given back at once.
int Settle(LineSettings settings, int when) {
    const termios t = settings == LineSettings::AsFound ? Tty.Saved
                      : settings == LineSettings::Raw   ? RawFrom(Tty.Saved)
                                                        : RawWithFlowFrom(Tty.Saved);
    bool waits = when == TCSADRAIN && run::Stopping();
    if (waits) run::BeginWait();
    int err = 0;
    while (os::SetAttributes(TerminalInFd(), when, &t) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
        if (waits && !run::KeepWaiting()) when = TCSANOW;
    }
    if (waits) run::EndWait();
    return err;
}

bool DropOutput() {
    os::FlushQueue(LineOutFd(), TCOFLUSH);
    return true;
}

void DropInput() { os::FlushQueue(TerminalInFd(), TCIFLUSH); }

// Whether fd is this terminal too. /dev/tty is a node of its own, so its device number differs
// from the terminal it leads to: compare the terminals' sessions instead.
bool Reaches(int fd) {
    int line = LineOutFd();
    if (!os::IsTerminal(fd) || !os::IsTerminal(line)) return false;
    struct stat a {};
    struct stat b {};
    if (os::Fstat(fd, &a) == 0 && os::Fstat(line, &b) == 0 && a.st_rdev == b.st_rdev) return true;
    pid_t sid = os::SessionOf(fd);
    return sid != -1 && sid == os::SessionOf(line);
}

// The terminal stays the process's own: nothing to end.
void End() {}

void EmergencyRestore() {
    os::SetAttributes(TerminalInFd(), TCSANOW, &Tty.Saved);
    GiveBackFlags();
}

}  // namespace

constinit const Line TerminalLine{
    .Claim = Claim,
    .AwaitCaller = AwaitCaller,
    .Listen = Listen,
    .Read = Read,
    .Carry = Carry,
    .Size = Size,
    .Settle = Settle,
    .DropOutput = DropOutput,
    .DropInput = DropInput,
    .Reaches = Reaches,
    .End = End,
    .EmergencyRestore = EmergencyRestore,
    .DropsTelnetCommands = true,
    .Suspends = true,
};

}  // namespace line
