// The entry: StartRun, OpenConsole on the caller's terminal or socket, RunApplication.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "console/console.h"
#include "console/terminal.h"
#include "door/call_log.h"
#include "door/drop_file.h"
#include "files/disk.h"
#include "form/application.h"
#include "form/form.h"
#include "form/places.h"
#include "os/os.h"
#include "run/stop.h"

namespace {

constexpr uint16_t NoTerminal = 1;

// NeedTerminal's cause when the process has a terminal but none of its standard descriptors is it.
constexpr int NotTheCallers = -2;

// One line for standard error, "quivet: " and the parts, cut to fit; it outlives the stop.
[[noreturn]] void Refuse(const char* const* parts, int count) {
    static char line[320];
    int n = 0;
    for (const char* p = "quivet: "; *p; ++p) line[n++] = *p;
    for (int i = 0; i < count; ++i)
        for (const char* p = parts[i]; p && *p && n < static_cast<int>(sizeof line) - 2; ++p)
            line[n++] = *p;
    line[n++] = '\n';
    // A standard error that takes nothing cannot keep the process: the stop's deadline holds.
    run::StopWithNotice(NoTerminal, line, n);
}

[[noreturn]] void NeedTerminal(int err, bool socket = false) {
    const char* parts[3] = {"needs a terminal to run in: ", "/dev/tty: ", ""};
    if (err == console::CursorNotPlaceable)
        parts[1] = socket ? "the caller's terminal type dumb cannot place the cursor"
                          : "TERM=dumb cannot place the cursor";
    else if (err == NotTheCallers)
        parts[1] = "standard input, output and error are not its terminal";
    else if (socket)
        parts[1] = "the caller's socket: ", parts[2] = strerror(err);
    else
        parts[2] = strerror(err);
    Refuse(parts, 3);
}

[[noreturn]] void BadDropFile(const char* path, const char* why) {
    const char* parts[4] = {"drop file ", path, ": ", why};
    Refuse(parts, 4);
}

// Whether one of the standard descriptors the process was given is its controlling terminal. A
// program started with its standard descriptors on a caller's socket, from a board that itself runs
// on a terminal, must not take that terminal: it is the board's console, not the caller's.
bool GivenTheTerminal() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (run::StandardFdGiven(fd) && os::IsTerminal(fd) && os::SessionOf(fd) != -1) return true;
    return false;
}

// A stream socket with a peer: a caller's connection, handed over by inetd, systemd or a board.
bool IsCallersSocket(int fd) {
    int type = 0;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return os::SocketType(fd, &type) == 0 && type == SOCK_STREAM &&
           os::PeerAddress(fd, &peer, &length) == 0;
}

// The value of option `letter`: "-D PATH" or "-DPATH"; "" when it has none, null when it is not
// there. Every other argument is left alone (a telnet server's "-h host -p").
const char* OptionValue(int argc, char** argv, char letter) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' || argv[i][1] != letter) continue;
        if (argv[i][2]) return argv[i] + 2;
        if (i + 1 < argc) return argv[i + 1];
        return "";
    }
    return nullptr;
}

// -i MINUTES: the idle limit, 0 for none; run::IdleLimitMinutes when not given.
int IdleMinutes(int argc, char** argv) {
    const char* v = OptionValue(argc, argv, 'i');
    if (!v) return run::IdleLimitMinutes;
    int minutes = -1;
    const char* end = v + strlen(v);
    auto [stop, ec] = std::from_chars(v, end, minutes);
    if (ec != std::errc{} || stop != end || minutes < 0) {
        const char* parts[3] = {"-i wants a number of minutes (0 for no idle limit): \"", v, "\""};
        Refuse(parts, 3);
    }
    return minutes;
}

// Where the caller is, for the log: the socket's peer, else what sshd or a telnet server says.
// Nothing a caller sends goes in here.
const char* CallerAddress(int socketFd) {
    static char text[INET6_ADDRSTRLEN + 16];
    if (socketFd >= 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (os::PeerAddress(socketFd, &peer, &length) != 0) return nullptr;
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
            return "a local socket";
        }
        if (!inet_ntop(peer.ss_family, address, text, INET6_ADDRSTRLEN)) return nullptr;
        size_t n = strlen(text);
        text[n++] = ' ';
        text[n++] = 'p';
        text[n++] = 'o';
        text[n++] = 'r';
        text[n++] = 't';
        text[n++] = ' ';
        char* end = std::to_chars(text + n, text + sizeof text - 1, port).ptr;
        *end = 0;
        return text;
    }
    // SSH_CLIENT is "ADDRESS PORT PORT"; REMOTE_HOST a name or an address. Only the characters an
    // address or a host name has are kept.
    for (const char* name : {"SSH_CLIENT", "REMOTE_HOST"}) {
        const char* v = getenv(name);
        if (!v || !*v) continue;
        size_t n = 0;
        for (; v[n] && v[n] != ' ' && n < sizeof text - 1; ++n) {
            char c = v[n];
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == ':' || c == '-' || c == '_' || c == '%';
            text[n] = ok ? c : '?';
        }
        text[n] = 0;
        return text;
    }
    return nullptr;
}

int CallNode() {
    const door::DropFile& drop = door::CallDropFile();
    return drop.Node > 0 || drop.Emulation > 0 ? drop.Node : -1;
}

// The caller's socket, from the moment the form takes it; -1 on a terminal.
int CallSocket = -1;
bool StartLogged = false;

void LogStart(int socketFd) {
    door::LogCallStart(CallerAddress(socketFd), CallNode(), console::TerminalName(),
                       console::TerminalCols(), console::TerminalRows());
    StartLogged = true;
}

// The cause of a refusal in words, by the status, where it stopped and what the disk saw; for a
// run that could not start, its line for standard error without "quivet: " and the line end.
const char* CauseOf(uint16_t code, run::Place place) {
    auto at = [&](run::Place p) { return place.First == p.First && place.Second == p.Second; };
    bool atHandle = at(form::PlaceApplicationOpen);
    bool atAdvert = at(form::PlaceAdvertOpen);
    int length = 0;
    if (const char* notice = run::StopNotice(&length)) {
        static char cause[320];
        constexpr int Head = sizeof "quivet: " - 1;
        int n = length - Head - 1;
        if (n < 0) n = 0;
        if (n > static_cast<int>(sizeof cause) - 1) n = sizeof cause - 1;
        memcpy(cause, notice + (length > Head ? Head : 0), static_cast<size_t>(n));
        cause[n] = 0;
        return cause;
    }
    switch (code) {
        case 11:
            return atHandle ? "another call is writing this handle" : nullptr;
        case 13:
            if (atHandle)
                return files::RefusedAsKept() ? "handle names the advert" : "folder not writable";
            return atAdvert ? "advert not readable" : nullptr;
        case 18:
            return atHandle ? "handle leads out of the folder" : nullptr;
        case 106:
            return "an answer is not a whole number";
        case 255:
            if (const char* limit = console::EndedByLimit()) {
                static char cause[64];
                int n = 0;
                for (const char* p : {"ended by ", limit})
                    for (; *p && n < static_cast<int>(sizeof cause) - 1; ++p) cause[n++] = *p;
                cause[n] = 0;
                return cause;
            }
            return "hang-up, Ctrl-C or a stop signal";
        default:
            return nullptr;
    }
}

// Stop step: the call's end in the log.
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
    // The disk stream is bound to the handle from the file's open on, also when that was refused.
    static char path[3 * files::NameCapacity + 1];
    door::Application file{};
    if (form::ApplicationFileMade() && form::Applicant.Handle.Length == 0) {
        file.Name = "standard output";
    } else if (form::Applicant.Handle.Length > 0) {
        files::PathOfName(form::DiskStream, path);
        file.Name = path;
        file.Made = form::ApplicationFileMade();
        file.Size = file.Made ? files::WrittenSize() : -1;
    }
    // A caller gone before the first screen still tells who called.
    if (!StartLogged && CallSocket >= 0) LogStart(CallSocket);
    door::LogCallEnd(code & 0xFF, reportText, CauseOf(code, place), file);
}

void StartCall(int idleMinutes, int socketFd) {
    console::SetTimeLimits(idleMinutes, door::CallDropFile().MinutesLeft);
    LogStart(socketFd);
}

[[noreturn]] void RunOnSocket(int fd, int idleMinutes,
                              int (*open)(int) = console::OpenConsoleOnSocket) {
    CallSocket = fd;
    int err = open(fd);
    if (err != 0) NeedTerminal(err, true);
    StartCall(idleMinutes, fd);
    form::RunApplication();
}

}  // namespace

int main(int argc, char** argv) {
    run::StartRun();
    run::SetStopAction(run::StopStep::WriteOutFiles, form::WriteOutApplication);
    door::OpenCallLog();
    run::SetStopAction(run::StopStep::RecordCall, RecordCall);
    const int idle = IdleMinutes(argc, argv);  // a bad -i is refused before anything is sent
    if (const char* path = OptionValue(argc, argv, 'D')) {
        door::DropFile drop{};
        if (!*path) BadDropFile("", "-D names no file");
        if (const char* why = door::ReadDropFile(path, drop)) BadDropFile(path, why);
        if (drop.Type == door::Comm::Serial)
            BadDropFile(path, "comm type 1 (a serial line) is not served; 0 or 2 are");
        if (drop.Emulation == 0) BadDropFile(path, "emulation 0 (ASCII) cannot place the cursor");
        if (drop.Type == door::Comm::Telnet) {
            if (!IsCallersSocket(drop.Fd))
                BadDropFile(path, "line 2 names no connected stream socket");
            RunOnSocket(drop.Fd, idle, console::OpenConsoleOnLentSocket);
        }
        // Comm type 0: the caller is on this terminal.
    } else if (!os::IsTerminal(STDIN_FILENO) && IsCallersSocket(STDIN_FILENO)) {
        RunOnSocket(STDIN_FILENO, idle);
    }
    // The console is the process's own terminal, whatever standard input and output are, as long
    // as one of them is that terminal.
    int tty = os::Open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) NeedTerminal(errno);
    if (!GivenTheTerminal()) NeedTerminal(NotTheCallers);
    int err = console::OpenConsole(tty, tty);
    if (err != 0) NeedTerminal(err);
    StartCall(idle, -1);
    form::RunApplication();
}
