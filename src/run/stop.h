// The run's frame: stop state, IoStatus, CheckIo, the two ways to end, the error report and the
// outside stop requests (signals). Depends on nothing else in the program.
#pragma once

#include <cstdint>

namespace run {

// Where a check stands in the program. {0, 0} means "none" and is never used by a check.
struct Place {
    uint16_t First;
    uint16_t Second;
};

// The pending result of the last stream operation; 0 means no error.
uint16_t IoStatus();
// Stores a non-zero code, replacing what IoStatus held; 0 leaves it as it is.
void SetIoStatus(uint16_t code);

// First step of the program: zeroes the stop state, holds each standard handle (0 to 2) found
// closed with /dev/null, records the signal handling it finds and takes over SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (stop requests), SIGPIPE (ignored), and, where the process found their
// default handling, SIGXFSZ (ignored) and the other signals that would end it (as crashes).
void StartRun();

// Whether standard handle `fd` (0 to 2) was open when the run started. A handle found closed is
// held by /dev/null, so that no descriptor of the program's own lands on it, and is not the
// caller's: nothing may be read from or written to it as its standard input or output.
bool StandardHandleGiven(int fd);

// Returns while IoStatus is 0; otherwise stops the run with the report for `place`. A pending stop
// request is acted on first (StopRun(255)).
void CheckIo(Place place);

// Both end the process; neither returns. A stop requested while one is running (Ctrl-Break
// found while the screen stream is closed) takes over with its own code and place.
[[noreturn]] void StopRun(uint16_t code);
[[noreturn]] void StopWithError(uint16_t code, Place place);

// The stop runs these, in this order, each at most once per run. They are set by the modules
// that own the resources, so run needs to know none of them. Failures inside are ignored.
enum class StopStep : uint8_t {
    WriteOutFiles,    // the form's disk stream, when open for writing
    CloseConsole,     // the keyboard and screen streams (draws what the screen stream holds)
    RestoreTerminal,  // terminal settings, colours, cursor, as they were before the run
    Count
};
using StopAction = void (*)();
void SetStopAction(StopStep step, StopAction action);

// Run from the handler of a crash (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or of another signal
// whose default would end the process (SIGUSR1, SIGALRM, SIGXCPU, the real-time signals, ...)
// before the process dies of it: must be async-signal-safe.
void SetCrashAction(StopAction action);

// Outside events. Each watched signal's handler sets a flag and writes a byte to a pipe whose
// read end is SignalFd(), so a poll() on the terminal can wake for it.
int SignalFd();
void WatchSignal(int signo);   // e.g. SIGWINCH, SIGCONT
bool TakeSignal(int signo);    // true once per delivery batch; clears the flag
void DrainSignalFd();          // empties the pipe (non-blocking)
// Stops the process as SIGTSTP would have (default handling, for the moment of the stop), and
// returns once it is continued.
void SuspendRun();
// StopRun(255) when a stop request (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is pending and no stop
// is already running; otherwise nothing. Called wherever the main flow may wait.
void ActOnStopRequest();
bool Stopping();

}  // namespace run
