#include "door/call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "console/console.h"
#include "console/terminal.h"
#include "door/call_log.h"
#include "door/limits.h"
#include "files/disk.h"
#include "os/os.h"
#include "run/stop.h"

namespace door {

namespace {

// The status of a run that cannot start: a bad option or drop file, no line it can use.
constexpr uint16_t Refused = 1;
// A refusal's line: "quivet: ", the words, the line end.
constexpr int RefusalCapacity = 320;
constexpr int RefusalHead = sizeof "quivet: " - 1;
// A host name at its longest, or an address; then " port 65535".
constexpr int HostCapacity = 255;
constexpr int AddressCapacity = HostCapacity + sizeof " port 65535";

struct CallState {
    bool OnSocket;  // the call came on a socket; else on a terminal
    bool StartLogged;
    bool Placed;               // Address holds where the caller is
    const char* HostArgument;  // -h HOST from the command line, null when not given
    char Address[AddressCapacity];
    DropFile Drop;
    int HoldSeconds;   // the last screen's hold, 0: none
    int64_t EndsAtMs;  // when the board's minutes are up, on the monotonic clock; 0: never
    // The application file: named from the handle's bind on (standard output for the empty
    // handle, else its path as the file system has it); made once its open passed its check.
    bool FileNamed;
    bool FileIsStandardOutput;
    bool FileMade;
    char FilePath[3 * files::NameCapacity + 1];
    char Refusal[RefusalCapacity];  // the line for standard error
    char Cause[RefusalCapacity];    // its words alone, for the log
};

constinit CallState Call{};

// The value of option `letter`: "-D PATH" or "-DPATH"; "" when it has none, null when it is not
// there.
const char* OptionValue(int argc, char** argv, char letter) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' || argv[i][1] != letter) continue;
        if (argv[i][2]) return argv[i] + 2;
        if (i + 1 < argc) return argv[i + 1];
        return "";
    }
    return nullptr;
}

// The whole value of option `letter` as a number of at least 0; `absent` when it is not there. A
// value that is not such a number is refused with `wants`, the value and a closing quote.
int NumberOption(int argc, char** argv, char letter, int absent, const char* wants) {
    const char* v = OptionValue(argc, argv, letter);
    if (!v) return absent;
    int number = -1;
    const char* end = v + strlen(v);
    auto [stop, ec] = std::from_chars(v, end, number);
    if (ec != std::errc{} || stop != end || number < 0) {
        const char* parts[3] = {wants, v, "\""};
        Refuse(parts, 3);
    }
    return number;
}

[[noreturn]] void BadDropFile(const char* path, const char* why) {
    const char* parts[4] = {"drop file ", path, ": ", why};
    Refuse(parts, 4);
}

// Keeps of `v`, up to a blank, only the characters an address or a host name has, each other one
// as '?'; then " port " and `port` when one is given (all digits). A server's words, never the
// caller's, but still kept to what the log line can show.
bool KeepAddress(const char* v, const char* port, char* text) {
    if (!v || !*v || *v == '-') return false;
    int n = 0;
    for (; v[n] && v[n] != ' ' && n < HostCapacity; ++n) {
        char c = v[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == ':' || c == '-' || c == '_' || c == '%';
        text[n] = ok ? c : '?';
    }
    int digits = 0;
    while (port && port[digits] >= '0' && port[digits] <= '9') ++digits;
    if (digits > 0 && digits <= 5 && (port[digits] == 0 || port[digits] == ' ')) {
        for (const char* p = " port "; *p; ++p) text[n++] = *p;
        memcpy(text + n, port, static_cast<size_t>(digits));
        n += digits;
    }
    text[n] = 0;
    return true;
}

// What the server that started the program says of the caller, most trusted first: the -h HOST
// it gives as to a login program (telnetd), what socat sets for its child, then the environment
// sshd or another server sets (a telnet client may send variables of its own, so the argument
// comes before any of them).
bool NamedByServer(char* text) {
    if (KeepAddress(Call.HostArgument, nullptr, text)) return true;
    if (KeepAddress(getenv("SOCAT_PEERADDR"), getenv("SOCAT_PEERPORT"), text)) return true;
    // SSH_CLIENT is "ADDRESS PORT PORT", the caller's port first.
    if (const char* v = getenv("SSH_CLIENT")) {
        const char* port = strchr(v, ' ');
        if (KeepAddress(v, port ? port + 1 : nullptr, text)) return true;
    }
    return KeepAddress(getenv("REMOTE_HOST"), nullptr, text);
}

// Where the caller is, for the log: the socket's peer, else what the server says. Nothing a
// caller sends goes in here. False when it is not known.
bool PlaceCaller(int socketFd, char* text) {
    if (socketFd < 0) return NamedByServer(text);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (os::PeerAddress(socketFd, &peer, &length) != 0) return false;
    const void* address = nullptr;
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        address = &in->sin_addr;
        port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        address = &in6->sin6_addr;
        port = ntohs(in6->sin6_port);
    } else {
        // A socket pair from the server (socat's EXEC): only the server can say who called.
        if (KeepAddress(getenv("SOCAT_PEERADDR"), getenv("SOCAT_PEERPORT"), text)) return true;
        strcpy(text, "a local socket");
        return true;
    }
    if (!inet_ntop(peer.ss_family, address, text, INET6_ADDRSTRLEN)) return false;
    size_t n = strlen(text);
    for (const char* p = " port "; *p; ++p) text[n++] = *p;
    char* end = std::to_chars(text + n, text + AddressCapacity - 1, port).ptr;
    *end = 0;
    return true;
}

// A board's call has a node; a drop file that names neither node nor emulation tells none.
int CallNode() { return Call.Drop.Node > 0 || Call.Drop.Emulation > 0 ? Call.Drop.Node : -1; }

void LogStart() {
    LogCallStart(Call.Placed ? Call.Address : nullptr, CallNode(), console::TerminalName(),
                 console::TerminalCols(), console::TerminalRows());
    Call.StartLogged = true;
}

// The application file as the call left it; its size is the disk's once the stop has written it
// out.
Application FileAtEnd() {
    Application file{};
    if (!Call.FileNamed) return file;
    if (Call.FileIsStandardOutput) {
        // Named once made, and never sized.
        if (Call.FileMade) file.Name = "standard output";
        return file;
    }
    file.Name = Call.FilePath;
    file.Made = Call.FileMade;
    file.Size = file.Made ? files::WrittenSize() : -1;
    return file;
}

}  // namespace

Options ReadOptions(int argc, char** argv) {
    Options options{};
    Call.HostArgument = OptionValue(argc, argv, 'h');
    options.IdleMinutes = NumberOption(argc, argv, 'i', run::IdleLimitMinutes,
                                       "-i wants a number of minutes (0 for no idle limit): \"");
    options.HoldSeconds =
        NumberOption(argc, argv, 'H', 0, "-H wants a number of seconds (0 for no hold): \"");
    Call.HoldSeconds = options.HoldSeconds;
    options.DropFilePath = OptionValue(argc, argv, 'D');
    return options;
}

bool IsCallersSocket(int fd) {
    int type = 0;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return os::SocketType(fd, &type) == 0 && type == SOCK_STREAM &&
           os::PeerAddress(fd, &peer, &length) == 0;
}

const DropFile& TakeDropFile(const char* path) {
    if (!*path) BadDropFile("", "-D names no file");
    DropFile drop{};
    if (const char* why = ReadDropFile(path, drop)) BadDropFile(path, why);
    Call.Drop = drop;
    if (drop.Type == Comm::Serial)
        BadDropFile(path, "comm type 1 (a serial line) is not served; 0 or 2 are");
    if (drop.Emulation == 0) BadDropFile(path, "emulation 0 (ASCII) cannot place the cursor");
    if (drop.Type == Comm::Telnet && !IsCallersSocket(drop.Fd))
        BadDropFile(path, "line 2 names no connected stream socket");
    return Call.Drop;
}

const DropFile& CallDropFile() { return Call.Drop; }

void BeginCall(int socketFd) {
    Call.OnSocket = socketFd >= 0;
    Call.Placed = PlaceCaller(socketFd, Call.Address);
}

void StartCall(int idleMinutes) {
    if (Call.Drop.MinutesLeft > 0)
        Call.EndsAtMs = os::NowMs() + int64_t{Call.Drop.MinutesLeft} * 60 * 1000;
    StartLimits(idleMinutes, Call.Drop.MinutesLeft);
    LogStart();
}

void NoteApplicationFile(const files::TextStream& file) {
    Call.FileNamed = true;
    Call.FileMade = false;
    Call.FileIsStandardOutput = file.Name.Length == 0;
    files::PathOfName(file, Call.FilePath);
}

void NoteApplicationMade() { Call.FileMade = true; }

void HoldLastScreen() {
    if (Call.HoldSeconds <= 0) return;
    int64_t holdMs = int64_t{Call.HoldSeconds} * 1000;
    if (Call.EndsAtMs > 0) {
        int64_t left = Call.EndsAtMs - os::NowMs();
        holdMs = left < holdMs ? left : holdMs;
    }
    console::HoldScreen(holdMs);
}

void RecordCall() {
    uint16_t code = run::StopCode();
    run::Place place = run::StopPlace();
    char report[40];
    const char* reportText = nullptr;
    if (place.First != 0 || place.Second != 0) {
        int n = run::FormatReport(code, place, report);
        report[n - 3] = 0;  // without its full stop and CR LF, inside a line of parts
        reportText = report;
    }
    const char* cause = run::StopCause();
    if (!cause && code == 255) cause = "hang-up, Ctrl-C or a stop signal";
    // A caller gone before the first screen still tells who called: on a socket always, on a
    // terminal when a server named the caller (a local run that cannot start logs its end alone).
    if (!Call.StartLogged && (Call.OnSocket || Call.Placed)) LogStart();
    LogCallEnd(code & 0xFF, reportText, cause, FileAtEnd());
}

void Refuse(const char* const* parts, int count) {
    char* line = Call.Refusal;
    int n = 0;
    for (const char* p = "quivet: "; *p; ++p) line[n++] = *p;
    for (int i = 0; i < count; ++i)
        for (const char* p = parts[i]; p && *p && n < RefusalCapacity - 2; ++p) line[n++] = *p;
    memcpy(Call.Cause, line + RefusalHead, static_cast<size_t>(n - RefusalHead));
    Call.Cause[n - RefusalHead] = 0;
    line[n++] = '\n';
    run::NoteCause(Refused, Call.Cause);
    // A standard error that takes nothing cannot keep the process: the stop's deadline holds.
    run::StopWithNotice(Refused, line, n);
}

}  // namespace door
