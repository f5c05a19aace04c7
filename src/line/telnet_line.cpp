// TelnetLine: a caller's connected socket the form owns, the server's side of a telnet
// conversation (telnet.h). The conversation asks for the caller's size and terminal type, which
// the first screen waits for a little; the caller's bytes come through libtelnet, and every update
// goes framed.
#include "line/telnet_line.h"
#include "os/os.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "line/telnet.h"
#include "run/stop.h"
#include "run/timing.h"

namespace line {

namespace {

constexpr int EarlyCapacity = 1024;  // the caller's bytes before its type is known
// An update leaves framed: every 0xFF doubled, after any negotiation answers still to go.
constexpr int WireSize = 2 * MaxCarryBytes + TelnetControlCapacity;

struct SocketState {
    bool Listening;  // the console takes the caller's data; until then it is kept in Early
    LineEvents Events;
    uint32_t Resizes;  // the caller's size changes told to the console
    uint32_t Types;    // the caller's terminal types told
    // The caller's data that came before its terminal type, and so before the decoder knew the
    // dialect: handed on once the console listens.
    uint8_t Early[EarlyCapacity];
    int EarlyCount;
    char Wire[WireSize];
};

constinit SocketState Socket{};

// Keys before the dialect is known; what finds no room is lost, as keys past the ring are.
void KeepEarly(const uint8_t* bytes, int count) {
    for (int i = 0; i < count && Socket.EarlyCount < EarlyCapacity; ++i)
        Socket.Early[Socket.EarlyCount++] = bytes[i];
}

// The negotiation answers still queued, after what is left of an update. Only before the first
// screen: a write that fails leaves no screen to paint again.
void SendControl() {
    FinishSending();
    SendOnLine(Socket.Wire, TelnetFrame(nullptr, 0, Socket.Wire));
}

int ClaimTelnet(int inFd, int outFd) {
    if (!StartTelnet(KeepEarly)) return ENOMEM;
    TakeDescriptors(inFd, outFd);
    MakeNonBlocking();
    return 0;
}

const char* AwaitTelnetCaller(LineWait wait) {
    SendControl();
    // The size and the type, each answered or refused, or as much as came in time.
    // A caller that has typed all the room holds goes on at once.
    int64_t deadline = os::NowMs() + run::CallerWaitMs;
    for (;;) {
        SendControl();
        const TelnetCaller& caller = TelnetCallerSeen();
        if (caller.SizeAnswered && caller.TypeAnswered) break;
        int64_t left = deadline - os::NowMs();
        if (left <= 0 || Socket.EarlyCount == EarlyCapacity) break;
        wait(static_cast<int>(left));
    }
    return TelnetCallerSeen().Type;
}

void ListenTelnet(const LineEvents& events) {
    const TelnetCaller& caller = TelnetCallerSeen();
    Socket.Resizes = caller.Resizes;
    Socket.Types = caller.Types;
    Socket.Events = events;
    Socket.Listening = true;
    SetTelnetData(events.Data);
    events.Data(Socket.Early, Socket.EarlyCount);
    Socket.EarlyCount = 0;
}

ssize_t ReadTelnet(int room) {
    // Before the type is known, no more than the early keys' room: a caller's data is never more
    // than the bytes it came in. (The wait for the type ends once that room is full.)
    if (!Socket.Listening && EarlyCapacity - Socket.EarlyCount < room)
        room = EarlyCapacity - Socket.EarlyCount;
    if (room <= 0) {
        errno = EAGAIN;
        return -1;
    }
    uint8_t bytes[LineReadChunk];
    ssize_t n = os::Read(TerminalInFd(), bytes, static_cast<size_t>(room));
    if (n <= 0) return n;
    // The data comes out to the console (or is kept); the answers go with the next update.
    TelnetReceive(bytes, static_cast<int>(n));
    if (!Socket.Listening) return n;
    const TelnetCaller& caller = TelnetCallerSeen();
    if (caller.Resizes != Socket.Resizes) {
        Socket.Resizes = caller.Resizes;
        Socket.Events.Resized();
    }
    // A type that comes after the first screen (a caller far away, whose answer took longer than
    // the wait): the console draws the screen again in the dialect and colours it chooses.
    if (caller.Types != Socket.Types) {
        Socket.Types = caller.Types;
        Socket.Events.Retyped(caller.Type);
    }
    return n;
}

int CarryTelnet(const char* update, int length, const char** wire) {
    *wire = Socket.Wire;
    return TelnetFrame(update, length, Socket.Wire);
}

bool TelnetSize(int* cols, int* rows) {
    *cols = TelnetCallerSeen().Cols;
    *rows = TelnetCallerSeen().Rows;
    return true;
}

// A socket has no settings: the telnet options stand for them.
int SettleSocket(LineSettings, int) { return 0; }
// What a socket has queued cannot be dropped: a caller that reads nothing gets nothing more.
bool DropSocketOutput() { return false; }
// What the caller sent ahead is its own to lose: the call ends with the run.
void DropSocketInput() {}
bool SocketReaches(int) { return false; }
void EmergencyRestoreSocket() {}

}  // namespace

void EndOwnedSocket() {
    int fd = TerminalInFd();
    if (fd < 0) return;
    os::Shutdown(LineOutFd(), SHUT_WR);
    // Read to the caller's end, so that nothing it sent is left unread when the socket closes:
    // the kernel would answer that with a reset, which may cost the caller what it has not read
    // yet.
    char scratch[512];
    for (;;) {
        int left = run::StopTimeLeftMs();
        if (left <= 0) break;
        pollfd in{fd, POLLIN, 0};
        int r = os::Poll(&in, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = os::Read(fd, scratch, sizeof scratch);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
    }
    os::Close(fd);
    DropDescriptors();
}

constinit const Line TelnetLine{
    .Claim = ClaimTelnet,
    .AwaitCaller = AwaitTelnetCaller,
    .Listen = ListenTelnet,
    .Read = ReadTelnet,
    .Carry = CarryTelnet,
    .Size = TelnetSize,
    .Settle = SettleSocket,
    .DropOutput = DropSocketOutput,
    .DropInput = DropSocketInput,
    .Reaches = SocketReaches,
    .End = EndOwnedSocket,
    .EmergencyRestore = EmergencyRestoreSocket,
    .DropsTelnetCommands = false,
    .Suspends = false,
};

}  // namespace line
