// The entry: StartRun, OpenConsole on the process's terminal, RunApplication.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"
#include "console/console.h"
#include "form/application.h"
#include "form/form.h"
#include "run/stop.h"

namespace {

constexpr uint16_t NoTerminal = 1;

// NeedTerminal's cause when the process has a terminal but none of its standard descriptors is it.
constexpr int NotTheCallers = -2;

[[noreturn]] void NeedTerminal(int err) {
    static constexpr char Head[] = "quivet: needs a terminal to run in: ";
    const char* parts[3] = {Head, "/dev/tty: ", ""};
    if (err == console::CursorNotPlaceable)
        parts[1] = "TERM=dumb cannot place the cursor";
    else if (err == NotTheCallers)
        parts[1] = "standard input, output and error are not its terminal";
    else
        parts[2] = strerror(err);
    static char line[160];
    int n = 0;
    for (const char* part : parts)
        for (const char* p = part; *p && n < 158; ++p) line[n++] = *p;
    line[n++] = '\n';
    // A standard error that takes nothing cannot keep the process: the stop's deadline holds.
    run::StopWithNotice(NoTerminal, line, n);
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

}  // namespace

int main() {
    run::StartRun();
    run::SetStopAction(run::StopStep::WriteOutFiles, form::WriteOutApplication);
    // The console is the process's own terminal, whatever standard input and output are, as long
    // as one of them is that terminal.
    int tty = os::Open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) NeedTerminal(errno);
    if (!GivenTheTerminal()) NeedTerminal(NotTheCallers);
    int err = console::OpenConsole(tty, tty);
    if (err != 0) NeedTerminal(err);
    form::RunApplication();
}
