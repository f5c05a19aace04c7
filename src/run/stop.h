// The run's frame: stop state, IoStatus, CheckIo, the two ways to end, the error report and the
// outside stop requests (signals). Uses only the operating-system seam (os/os.h).
//
// How a run ends. Always through StopRun or StopWithError, which never return, from wherever the
// reason is met; so calls deep in the lower rooms may end the process, and each header says which
// in one line ("May not return: ..."):
// - A failed check: the form calls CheckIo after each stream step; a non-zero IoStatus stops the
//   run there with the report and that check's place.
// - A stop request (SIGINT, SIGTERM, SIGHUP, SIGQUIT): the handler only sets a flag and wakes the
//   waits (SignalFd). The main flow acts on it (ActOnStopRequest, StopRun(255)) wherever it may
//   wait: in a file call the signal cut short (files/disk.cpp makes no call again once a stop is
//   asked for), in the console's waits for keys and for output, at each tick of a waiting file
//   call (KeepWaiting), and at every CheckIo, so none is lost to the normal end.
// - Ctrl-Break, a key: the console acts on it at its next drawing or key (console.h BreakCheck),
//   and so does a terminal line that is gone (a read of nothing): StopRun(255).
// - The normal end: the form's StopRun(0) after it has closed the application file.
// The stop itself: StopCode and StopPlace are set and the one deadline starts (StopWaitMs for all
// of its writes); the steps run in StopStep order, each at most once: the application file written
// out, the console's streams closed (which draws what the screen stream holds, and may meet a
// Ctrl-Break: that nested stop takes over, skipping the steps already started), the terminal given
// back. Then further stop signals are held back, the signal handling is put back, the report is
// written (StopWithError only), the notice (StopWithNotice only), the end action runs (a caller's
// socket closed in order) and the process exits with the low 8 bits of StopCode.
#pragma once

#include <cstdint>

#include "run/timing.h"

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

// First step of the program: zeroes the stop state, holds each standard descriptor (0 to 2) found
// closed with /dev/null, records the signal handling it finds and takes over SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (stop requests), SIGPIPE (ignored), SIGALRM (the wait's tick; one sent from
// outside keeps the handling the process found), and, where the process found their default
// handling, SIGXFSZ (ignored) and the other signals that would end it (as crashes).
void StartRun();

// Whether standard descriptor `fd` (0 to 2) was open when the run started. A descriptor found
// closed is held by /dev/null, so that no descriptor of the program's own lands on it, and is not
// the caller's: nothing may be read from or written to it as its standard input or output.
bool StandardFdGiven(int fd);

// Returns while IoStatus is 0; otherwise stops the run with the report for `place`. A pending stop
// request is acted on first (StopRun(255)).
void CheckIo(Place place);

// Both end the process; neither returns. A stop requested while one is running (Ctrl-Break
// found while the screen stream is closed) takes over with its own code and place.
[[noreturn]] void StopRun(uint16_t code);
[[noreturn]] void StopWithError(uint16_t code, Place place);
// As StopRun, but once the steps have run, `line` (which must outlive the call) goes to standard
// error within the stop's deadline, where standard error was given.
[[noreturn]] void StopWithNotice(uint16_t code, const char* line, int length);

// The stop runs these, in this order, each at most once per run. They are set by the modules
// that own the resources, so run needs to know none of them. Failures inside are ignored.
enum class StopStep : uint8_t {
    WriteOutFiles,    // the form's disk stream, when open for writing
    CloseConsole,     // the keyboard and screen streams (draws what the screen stream holds)
    RestoreTerminal,  // terminal settings, colours, cursor, as they were before the run
    RecordCall,       // the call's end in the sysop's log
    Count
};
using StopAction = void (*)();
void SetStopAction(StopStep step, StopAction action);

// Runs after the report and the notice, right before the exit, within the stop's deadline (a
// caller's socket shut down and read to its end, so it gets every byte). Once per run.
void SetEndAction(StopAction action);
// Where the report goes instead of standard output (the caller's socket); -1, the start's choice,
// is standard output where it was given.
void SetReportFd(int fd);

// Run from the handler of a crash (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or of another signal
// whose default would end the process (SIGUSR1, SIGALRM from outside, SIGXCPU, the real-time
// signals, ...) before the process dies of it: must be async-signal-safe.
void SetCrashAction(StopAction action);

// Outside events. Each watched signal's handler sets a flag and writes a byte to a pipe whose
// read end is SignalFd(), so a poll() on the terminal can wake for it.
int SignalFd();
void WatchSignal(int signo);  // e.g. SIGWINCH, SIGCONT
bool TakeSignal(int signo);   // true once per delivery batch; clears the flag
void DrainSignalFd();         // empties the pipe (non-blocking)
// Waits inside file calls. A call that may wait for ever (a read or write on a pipe, a terminal or
// a socket; any write of a stop) runs between BeginWait and EndWait: meanwhile a tick cuts it
// short (EINTR, or a short count) every TickUs (run/timing.h), and its caller asks KeepWaiting
// before making it again. So the run looks at keys and stop requests while such a call waits, and
// a stop never waits past its deadline: its last tick falls on it, and a call made after it gets
// the shortest tick (a microsecond), so it goes if it can at once. Calls outside a wait see no
// tick.
void BeginWait();
void EndWait();
// While the run goes on: acts on a pending stop request (StopRun(255), which does not return),
// runs the wait action, and answers true. In a stop: whether its deadline is still ahead.
bool KeepWaiting();
// What the run does at each tick of a wait (the console brings the terminal up to date and looks
// at keys, which may end the run). Null by default.
void SetWaitAction(StopAction action);

// In a stop: its code and place ({0, 0}: no report). Before one: 0 and {0, 0}.
uint16_t StopCode();
Place StopPlace();
// StopWithNotice's line, its length in *length; null (and 0) when the stop has none.
const char* StopNotice(int* length);
// The 33-byte report line for code and place ("Runtime error 106 at 0000:0A5C." CR LF) into out;
// returns its length.
int FormatReport(uint16_t code, Place place, char* out);

// Milliseconds left before the stop's deadline, 0 once it has passed; StopWaitMs while no stop
// runs.
int StopTimeLeftMs();

// Stops the process as SIGTSTP would have (default handling, for the moment of the stop), and
// returns once it is continued.
void SuspendRun();
// StopRun(255) when a stop request (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is pending and no stop
// is already running; otherwise nothing. Called wherever the main flow may wait.
void ActOnStopRequest();
bool Stopping();

}  // namespace run
