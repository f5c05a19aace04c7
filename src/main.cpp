// The entry: StartRun, OpenConsole on the caller's terminal or socket, RunApplication.
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"
#include "console/console.h"
#include "door/drop_file.h"
#include "form/application.h"
#include "form/form.h"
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
        if (run::StandardFdGiven(fd) && os::IsTerminal(fd) && os::SessionOf(fd) != -1)
            return true;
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

// "-D PATH" or "-DPATH"; every other argument is left alone (a telnet server's "-h host -p").
const char* DropFileArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-D", 2) != 0) continue;
        if (argv[i][2]) return argv[i] + 2;
        if (i + 1 < argc) return argv[i + 1];
        return "";
    }
    return nullptr;
}

[[noreturn]] void RunOnSocket(int fd) {
    int err = console::OpenConsoleOnSocket(fd);
    if (err != 0) NeedTerminal(err, true);
    form::RunApplication();
    run::StopRun(0);  // not reached: the form ends the run
}

}  // namespace

int main(int argc, char** argv) {
    run::StartRun();
    run::SetStopAction(run::StopStep::WriteOutFiles, form::WriteOutApplication);
    if (const char* path = DropFileArgument(argc, argv)) {
        door::DropFile drop{};
        if (!*path) BadDropFile("", "-D names no file");
        if (const char* why = door::ReadDropFile(path, drop)) BadDropFile(path, why);
        if (drop.Type == door::Comm::Serial)
            BadDropFile(path, "comm type 1 (a serial line) is not served; 0 or 2 are");
        if (drop.Emulation == 0)
            BadDropFile(path, "emulation 0 (ASCII) cannot place the cursor");
        if (drop.Type == door::Comm::Telnet) {
            if (!IsCallersSocket(drop.Fd))
                BadDropFile(path, "line 2 names no connected stream socket");
            RunOnSocket(drop.Fd);
        }
        // Comm type 0: the caller is on this terminal.
    } else if (!os::IsTerminal(STDIN_FILENO) && IsCallersSocket(STDIN_FILENO)) {
        RunOnSocket(STDIN_FILENO);
    }
    // The console is the process's own terminal, whatever standard input and output are, as long
    // as one of them is that terminal.
    int tty = os::Open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) NeedTerminal(errno);
    if (!GivenTheTerminal()) NeedTerminal(NotTheCallers);
    int err = console::OpenConsole(tty, tty);
    if (err != 0) NeedTerminal(err);
    form::RunApplication();
}
