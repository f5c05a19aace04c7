// The run's stop state: IoStatus, CheckIo, the two ways to end, the error report, the cause of a
// refusal for the call's record, the outside stop requests (signals) and the actions the stop and
// the waits run. Uses only the operating-system seam (os/os.h).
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
// - A limit of the call (door/limits.h): its notice on the screen, then StopRun(255).
// - The normal end: the form's StopRun(0) after it has closed the application file.
// Where a refusal is met, its cause in words is noted for the stop that follows (NoteCause).
// The stop itself: StopCode and StopPlace are set and the one deadline starts (StopWaitMs for all
// of its writes); the steps of the Actions run in their order, each at most once: the application
// file written out, the console's streams closed (which draws what the screen stream holds, and may
// meet a Ctrl-Break: that nested stop takes over, skipping the steps already started), the line
// given back, the call's end recorded. Then further stop signals are held back, the signal handling
// is put back, the report is written (StopWithError only), the notice (StopWithNotice only), the
// last screen is held where the run asks for it (the Hold action: until a key, its time, a hang-up
// or a signal; not in a stop a stop request began, whose caller is gone or going), the line is
// ended (a socket the form owns closed in order, a board's handed back) and the process exits with
// the low 8 bits of StopCode. The hold waits for the caller, not for output: the deadline moves on
// by the time it took, so what follows it has what was left. A crash runs the crash action alone,
// from its handler.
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

// What the stop and the waits run, set once by the entry (main.cpp, SetActions), which wires the
// rooms together, so run needs to know none of them. Each is null by default, and each must do
// nothing while what it acts on is not open: they are all in place before the line is taken, so
// a stop or a crash at any moment after its first byte goes out still gives it back. Failures
// inside are ignored.
using StopAction = void (*)();
struct Actions {
    // The stop's steps, in this order, each at most once per run:
    // the form's disk stream written out and closed, when open for writing;
    StopAction WriteOutFiles = nullptr;
    // the keyboard and screen streams closed (which draws what the screen stream holds);
    StopAction CloseConsole = nullptr;
    // the line given back: terminal settings, colours, cursor, as they were before the run;
    StopAction RestoreLine = nullptr;
    // the call's end in the sysop's log.
    StopAction RecordCall = nullptr;
    // After the report and the notice: the last screen held, the line as it was given back
    // meanwhile (HoldWait waits for its keys). Its end never changes the status.
    StopAction Hold = nullptr;
    // After the hold, right before the exit, within the stop's deadline: the line's end (a socket
    // the form owns shut down and read to its end, so the caller gets every byte; a socket a board
    // lent handed back as lent). Once per run.
    StopAction EndLine = nullptr;
    // From the handler of a crash (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or of another signal
    // whose default would end the process (SIGUSR1, SIGALRM from outside, SIGXCPU, the real-time
    // signals, ...) before the process dies of it: must be async-signal-safe.
    StopAction Crash = nullptr;
    // At each tick of a wait while the run goes on (the console brings the terminal up to date and
    // looks at keys, which may end the run).
    StopAction Wait = nullptr;
    // After a device write routine has written to handle fd (so the console can tell when the
    // terminal was written behind its back); see DeviceWritten.
    void (*DeviceWrite)(int fd) = nullptr;
};
// After StartRun, which forgets them.
void SetActions(const Actions& actions);
// Runs the DeviceWrite action for fd, where there is one.
void DeviceWritten(int fd);

// The Hold action's wait, in the stop: at most timeoutMs (>= 0) for fd to have something to read
// (or to hang up). The stop signals and the signals that would end the process are held back for
// the hold and end the wait at once; they stay pending and go with the process (a signal that
// would end it does so once the hold is over). Returns 1 for fd, 0 when the time is up, -1 for a
// signal or a failed wait.
int HoldWait(int fd, int timeoutMs);

// Where the report goes instead of standard output (the caller's socket); -1, the start's choice,
// is standard output where it was given.
void SetReportFd(int fd);

// The cause of a refusal in words, for the call's record, noted where the refusal is met: it
// stands for the stop with `code` that follows, and a stop with another code (a stop request that
// came first) has none. text must outlive the run; a later note replaces it.
void NoteCause(uint16_t code, const char* text);
// In a stop: the cause noted for its code; otherwise, and when none was, null.
const char* StopCause();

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
// runs the Wait action, and answers true. In a stop: whether its deadline is still ahead.
bool KeepWaiting();
// In a stop: its code and place ({0, 0}: no report). Before one: 0 and {0, 0}.
uint16_t StopCode();
Place StopPlace();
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
