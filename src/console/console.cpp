#include "console/console.h"
#include "os/os.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/editor.h"
#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "files/disk.h"
#include "line/line.h"
#include "line/telnet.h"
#include "run/stop.h"

namespace console {

files::TextStream KeyboardStream;
files::TextStream ScreenStream;

namespace {

constexpr int KeyCapacity = 4096;   // keys decoded but not yet taken (typed ahead, pasted)
constexpr int MaxKeysPerByte = 4;   // a byte may release held bytes of a broken UTF-8 character
constexpr uint32_t TickEvery = 64;  // screen stream drawings between looks at the clock

struct ConsoleState {
    bool StopOnBreak;
    bool CtrlZMarksEnd;
    bool BreakPending;  // set by the main flow when it reads a Ctrl-Break key
    bool StdoutIsTerminal;
    KeyDecoder Decoder;
    uint8_t Keys[KeyCapacity];  // ring: Keys[(Head + i) % KeyCapacity], i < Count
    int Head;
    int Count;
    uint32_t Drawn;        // drawings of the screen stream, for the long-output clock
    int64_t LastUpdateNs;  // on the monotonic clock
    const char* Term;      // the terminal's name as TERM or the telnet caller gave it; null: none
    // The caller's own name for its terminal, kept here: the line's copy changes when the caller
    // names another, which the console may refuse.
    char CallerType[line::TerminalTypeCapacity];
};

constinit ConsoleState Console{};

// The call's limits, as the door set them.
constinit LimitHook Limits{};

void PushKey(uint8_t key) {
    if (key == 3 && Console.StopOnBreak) Console.BreakPending = true;
    if (Console.Count == KeyCapacity) return;  // cannot happen: reads are sized to the free room
    Console.Keys[(Console.Head + Console.Count) % KeyCapacity] = key;
    ++Console.Count;
}

uint8_t PopKey() {
    uint8_t key = Console.Keys[Console.Head];
    Console.Head = (Console.Head + 1) % KeyCapacity;
    --Console.Count;
    return key;
}

void NoteUpdate() { Console.LastUpdateNs = os::NowNs(); }

void Update() {
    UpdateTerminal();
    NoteUpdate();
}

void ActOnSignals() {
    run::DrainSignalFd();
    run::ActOnStopRequest();
    if (run::TakeSignal(SIGWINCH)) InvalidateTerminal();
    if (run::TakeSignal(SIGTSTP)) {
        // Hand the terminal back, stop as the signal asks, take it again once continued.
        SuspendTerminal();
        run::SuspendRun();
        run::TakeSignal(SIGCONT);
        RetakeTerminal();
    }
    // Stopped by SIGSTOP, which cannot be caught: whoever had the terminal meanwhile may have
    // reset it.
    if (run::TakeSignal(SIGCONT)) RetakeTerminal();
}

void NoteKey();

// A key is activity; a NUL byte (a line that only keeps itself alive) and a telnet command (never
// a key) are not.
void FeedKeys(const uint8_t* bytes, int count) {
    uint8_t keys[MaxKeysPerByte];
    for (int i = 0; i < count; ++i) {
        int k = FeedByte(Console.Decoder, bytes[i], keys);
        if (k > 0 && bytes[i] != 0) NoteKey();
        for (int j = 0; j < k; ++j) PushKey(keys[j]);
    }
}

// The caller's screen as `term` has it, at the caller's size: opened and cleared at once, or,
// once open, drawn again from the next update. Returns its dialect.
Dialect OpenCallerScreen(const char* term, bool open) {
    Dialect dialect = ChooseDialect(term, nullptr);
    // COLORTERM does not come over telnet: never 24-bit colour.
    Palette colours = ChoosePalette(nullptr, term, nullptr, dialect);
    (open ? RetargetScreen : OpenCallersScreen)(dialect, colours, ChooseBce(term, nullptr),
                                                ChooseBlink(term));
    return dialect;
}

// The terminal is the one the caller named.
void NameCallersTerminal(const char* type) {
    strncpy(Console.CallerType, type, sizeof Console.CallerType - 1);
    Console.Term = Console.CallerType;
}

// A type the caller names after the first screen: the screen again, in the dialect and colours
// it chooses.
void TakeLateType(const char* term) {
    if (!CanPlaceCursor(term)) return;
    NameCallersTerminal(term);
    ResetDecoder(Console.Decoder, OpenCallerScreen(term, true),
                 line::CurrentLine().DropsTelnetCommands);
}

constexpr line::LineEvents Events{
    .Data = FeedKeys,
    .Resized = InvalidateTerminal,
    .Retyped = TakeLateType,
};

// What the caller sent: its data to FeedKeys (Events); on a telnet line the answers go with the
// next update.
void ReadTerminal() {
    int room = (KeyCapacity - Console.Count) / MaxKeysPerByte;
    if (room <= 0) return;
    ssize_t n = line::CurrentLine().Read(room < line::LineReadChunk ? room : line::LineReadChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) run::StopRun(255);  // the line is gone: end the run, never spin
}

void Update();

void NoteKey() {
    if (Limits.KeyTaken) Limits.KeyTaken(os::NowMs());
}

// A poll's timeout: at most timeoutMs (-1: for ever), at most until the next limit.
int WithinLimits(int timeoutMs) {
    int64_t next = Limits.NextDueMs ? Limits.NextDueMs(os::NowMs()) : -1;
    if (next < 0) return timeoutMs;
    if (timeoutMs >= 0 && timeoutMs < next) return timeoutMs;
    return next > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(next);
}

// A limit that has come: its notice goes out at once; its end stops the run.
void CheckLimits() {
    if (Limits.Check && Limits.Check(os::NowMs())) Update();
}

// Waits up to timeoutMs (-1: for ever) for input or a signal and takes in what came. Returns
// false when the time ran out with nothing.
bool Pump(int timeoutMs) {
    pollfd fds[2] = {{line::TerminalInFd(), POLLIN, 0}, {run::SignalFd(), POLLIN, 0}};
    bool roomForKeys = KeyCapacity - Console.Count >= MaxKeysPerByte;
    if (!roomForKeys) fds[0].fd = -1;  // leave the rest in the terminal until keys are taken
    int n = os::Poll(fds, 2, WithinLimits(timeoutMs));
    if (n < 0) {
        if (errno != EINTR) run::StopRun(255);
        ActOnSignals();
        return true;
    }
    if (n == 0) {
        CheckLimits();
        return false;
    }
    if (fds[1].revents) ActOnSignals();
    if (fds[0].revents) ReadTerminal();
    return true;
}

// Output is blocked: wait until the terminal takes more, looking meanwhile at keys (a Ctrl-Break
// must not be lost) and signals, without spinning.
void WaitForOutput(int outFd) {
    pollfd fds[3] = {
        {outFd, POLLOUT, 0}, {line::TerminalInFd(), POLLIN, 0}, {run::SignalFd(), POLLIN, 0}};
    if (KeyCapacity - Console.Count < MaxKeysPerByte) fds[1].fd = -1;
    int n = os::Poll(fds, 3, WithinLimits(-1));
    CheckLimits();
    if (n < 0) {
        if (errno == EINTR) ActOnSignals();
        return;
    }
    if (fds[2].revents) ActOnSignals();
    if (fds[1].revents) {
        ReadTerminal();
        BreakCheck();
    }
}

// Keyboard stream: the buffer routine is the line editor.
uint16_t KeyboardRefill(files::TextStream& s) {
    ReadLineEditor(s, TakeKey, Console.CtrlZMarksEnd);
    return 0;
}

// Screen stream: every byte drawn in order, then the periodic terminal update and the
// Ctrl-Break check.
uint16_t ScreenDraw(files::TextStream& s) {
    DrawChars(s.Buffer, s.Position);
    s.Position = 0;
    OutputTick();
    BreakCheck();
    return 0;
}

uint16_t NothingToDo(files::TextStream&) { return 0; }

uint16_t ConsoleOpen(files::TextStream& s) {
    if (s.Mode == files::StreamMode::Reading) {
        s.BufferRoutine = KeyboardRefill;
        s.FlushRoutine = nullptr;
    } else {
        s.BufferRoutine = ScreenDraw;
        s.FlushRoutine = ScreenDraw;
    }
    s.CloseRoutine = NothingToDo;
    return 0;
}

void BindConsole(files::TextStream& s, int fd) {
    s = files::TextStream{};
    s.Mode = files::StreamMode::Closed;
    s.Fd = fd;
    s.OpenRoutine = ConsoleOpen;
}

void CloseStreams() {
    files::CloseStream(KeyboardStream);
    files::CloseStream(ScreenStream);
}

// The locale's codeset, from the environment as setlocale would choose it (without calling it:
// it allocates): the text after '.' up to '@' of LC_ALL, LC_CTYPE or LANG.
const char* LocaleCodeset(char* out, int capacity) {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : names) {
        const char* v = getenv(name);
        if (!v || !*v) continue;
        const char* dot = v;
        while (*dot && *dot != '.') ++dot;
        int n = 0;
        if (*dot == '.')
            for (const char* p = dot + 1; *p && *p != '@' && n < capacity - 1; ++p) out[n++] = *p;
        out[n] = 0;
        return out;
    }
    out[0] = 0;
    return out;
}

// What both kinds of terminal share once claimed: the PC's start on the screen, the keys, the
// signals and the two streams.
void StartConsole(int inFd, int outFd, Dialect dialect) {
    line::SetOutputWait(WaitForOutput);

    // A terminal is never in a PC text mode: select 80x25 colour text, blank, in light grey on
    // black, since a terminal cannot tell the colours of the cell under its cursor.
    ResetScreen();
    SetTextAttribute(StartAttribute);

    Console.StopOnBreak = true;
    Console.StdoutIsTerminal = line::CurrentLine().Reaches(1);
    ResetDecoder(Console.Decoder, dialect, line::CurrentLine().DropsTelnetCommands);
    NoteUpdate();
    run::WatchSignal(SIGWINCH);
    run::WatchSignal(SIGCONT);
    run::WatchSignal(SIGTSTP);

    BindConsole(KeyboardStream, inFd);
    BindConsole(ScreenStream, outFd);
    files::OpenForReading(KeyboardStream);
    files::CreateForWriting(ScreenStream);
}

// A caller's socket as the line: the caller is asked for its size and terminal type, which the
// first screen waits for a little (keys typed meanwhile are kept); the type chooses the dialect.
int OpenOnSocket(const line::Line& kind, int fd) {
    Console = ConsoleState{};
    run::SetReportFd(fd);
    const char* type = nullptr;
    if (int err = ClaimSocketLine(kind, fd, Pump, &type)) return err;
    // A caller that names no type is a board's caller: a PC terminal.
    if (type[0]) NameCallersTerminal(type);
    if (!CanPlaceCursor(Console.Term)) return CursorNotPlaceable;
    Dialect dialect = OpenCallerScreen(type[0] ? type : "ansi-bbs", false);
    StartConsole(fd, fd, dialect);
    kind.Listen(Events);
    return 0;
}

}  // namespace

int OpenConsole(int inFd, int outFd) {
    const char* term = getenv("TERM");
    if (!CanPlaceCursor(term)) return CursorNotPlaceable;
    char codeset[32];
    Dialect dialect = ChooseDialect(term, LocaleCodeset(codeset, sizeof codeset));
    Palette colours = ChoosePalette(getenv("COLORTERM"), term, getenv("STY"), dialect);
    int err = OpenTerminal(inFd, outFd, dialect, colours, ChooseBce(term, getenv("STY")),
                           ChooseBlink(term));
    if (err != 0) return err;
    Console = ConsoleState{};
    Console.Term = term;
    StartConsole(inFd, outFd, dialect);
    line::CurrentLine().Listen(Events);
    return 0;
}

int OpenConsoleOnSocket(int fd) { return OpenOnSocket(line::TelnetLine, fd); }

int OpenConsoleOnLentSocket(int fd) { return OpenOnSocket(line::BoardLine, fd); }

const char* TerminalName() { return Console.Term; }

void SetLimitHook(const LimitHook& hook) { Limits = hook; }

namespace {

// The streams are bound from the console's start on.
bool Started() { return ScreenStream.Mode != files::StreamMode::Unbound; }

}  // namespace

void CloseConsole() {
    if (Started()) CloseStreams();
}

void WhileFileWaits() {
    if (!Started()) return;
    Update();
    Pump(0);
    BreakCheck();
    CheckLimits();
}

// The application file may be standard output on this very terminal.
void NoteDeviceWrite(int fd) {
    if (fd == 1 && Console.StdoutIsTerminal) InvalidateTerminal();
}

uint8_t TakeKey() {
    for (;;) {
        if (Console.Count > 0) {
            uint8_t key = PopKey();
            BreakCheck();
            return key;
        }
        Update();
        bool waiting = DecoderWaiting(Console.Decoder);
        bool came = Pump(waiting ? run::EscapeWaitMs : -1);
        NoteUpdate();  // the long-output clock counts drawing, not the wait for a key
        if (!came && waiting) {
            uint8_t keys[MaxKeysPerByte];
            int k = DecoderTimeout(Console.Decoder, keys);
            for (int j = 0; j < k; ++j) PushKey(keys[j]);
        }
    }
}

void BreakCheck() {
    if (!Console.BreakPending) return;
    Console.BreakPending = false;
    Console.Head = 0;
    Console.Count = 0;
    ResetDecoder(Console.Decoder, TerminalDialect(), line::CurrentLine().DropsTelnetCommands);
    // Keys typed ahead must not reach the shell either.
    line::CurrentLine().DropInput();
    DrawChar('^');
    DrawChar('C');
    DrawChar(13);
    DrawChar(10);
    run::StopRun(255);
}

void OutputTick() {
    if (++Console.Drawn % TickEvery != 0) return;
    int64_t elapsed = os::NowNs() - Console.LastUpdateNs;
    if (elapsed < run::TickNs) return;
    Update();
    Pump(0);  // a Ctrl-Break, keys typed ahead, a resize or a stop request
    CheckLimits();
}

}  // namespace console
