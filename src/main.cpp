// The entry: the run's actions, the caller's line chosen (a board's socket, a socket handed over,
// or the process's own terminal), the console opened on it, the form.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "console/terminal.h"
#include "door/call.h"
#include "door/call_log.h"
#include "form/application.h"
#include "form/form.h"
#include "line/line.h"
#include "os/os.h"
#include "run/stop.h"

namespace {

// NeedTerminal's cause when the process has a terminal but none of its standard descriptors is it.
constexpr int NotTheCallers = -2;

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
    door::Refuse(parts, 3);
}

// Whether one of the standard descriptors the process was given is its controlling terminal. A
// program started with its standard descriptors on a caller's socket, from a board that itself runs
// on a terminal, must not take that terminal: it is the board's console, not the caller's.
bool GivenTheTerminal() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (run::StandardFdGiven(fd) && os::IsTerminal(fd) && os::SessionOf(fd) != -1) return true;
    return false;
}

// The caller's line is a socket: the form's own (inetd, systemd) or a board's, lent (`open`).
[[noreturn]] void RunOnSocket(int fd, int idleMinutes, int (*open)(int)) {
    door::BeginCall(fd);
    int err = open(fd);
    if (err != 0) NeedTerminal(err, true);
    door::StartCall(idleMinutes);
    form::RunApplication();
}

}  // namespace

int main(int argc, char** argv) {
    run::StartRun();
    // The stop's steps in their order, and what the waits run; each does nothing while what it
    // acts on is not open, so all are in place before anything is taken.
    run::SetActions({
        .WriteOutFiles = form::WriteOutApplication,
        .CloseConsole = console::CloseConsole,
        .RestoreLine = console::RestoreTerminal,
        .RecordCall = door::RecordCall,
        .Hold = door::HoldLastScreen,
        .EndLine = line::EndCall,
        .Crash = console::EmergencyRestore,
        .Wait = console::WhileFileWaits,
        .DeviceWrite = console::NoteDeviceWrite,
    });
    door::OpenCallLog();
    const door::Options options = door::ReadOptions(argc, argv);
    if (options.DropFilePath) {
        const door::DropFile& drop = door::TakeDropFile(options.DropFilePath);
        if (drop.Type == door::Comm::Telnet)
            RunOnSocket(drop.Fd, options.IdleMinutes, console::OpenConsoleOnLentSocket);
        // Comm type 0: the caller is on this terminal.
    } else if (!os::IsTerminal(STDIN_FILENO) && door::IsCallersSocket(STDIN_FILENO)) {
        RunOnSocket(STDIN_FILENO, options.IdleMinutes, console::OpenConsoleOnSocket);
    }
    // The console is the process's own terminal, whatever standard input and output are, as long
    // as one of them is that terminal.
    int tty = os::Open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) NeedTerminal(errno);
    if (!GivenTheTerminal()) NeedTerminal(NotTheCallers);
    door::BeginCall(-1);
    int err = console::OpenConsole(tty, tty);
    if (err != 0) NeedTerminal(err);
    door::StartCall(options.IdleMinutes);
    form::RunApplication();
}
