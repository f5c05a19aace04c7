// The entry: StartRun, OpenConsole on the process's terminal, RunApplication.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "form/application.h"
#include "form/form.h"
#include "run/stop.h"

namespace {

constexpr uint16_t NoTerminal = 1;

[[noreturn]] void NeedTerminal(int err) {
    static constexpr char Head[] = "quivet: needs a terminal to run in: ";
    bool dumb = err == console::CursorNotPlaceable;
    const char* parts[] = {
        Head, dumb ? "TERM=dumb cannot place the cursor" : "/dev/tty: ", dumb ? "" : strerror(err)};
    char line[160];
    int n = 0;
    for (const char* part : parts)
        for (const char* p = part; *p && n < 158; ++p) line[n++] = *p;
    line[n++] = '\n';
    // Standard error closed at start: the line is lost, never written into a descriptor of ours.
    if (run::StandardHandleGiven(STDERR_FILENO)) {
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
        (void)ignored;
    }
    run::StopRun(NoTerminal);
}

}  // namespace

int main() {
    run::StartRun();
    run::SetStopAction(run::StopStep::WriteOutFiles, form::WriteOutApplication);
    // The console is the process's own terminal, whatever standard input and output are.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) NeedTerminal(errno);
    int err = console::OpenConsole(tty, tty);
    if (err != 0) NeedTerminal(err);
    form::RunApplication();
}
