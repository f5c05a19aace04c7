// Runs the real binary in a pseudo-terminal and reads its screen through libvterm.
//
// Each Session owns a fresh temporary folder: the program's working directory is its "work"
// subfolder, and a redirected standard output lands in a file beside it, so it never shows up
// among the program's own files. Positions are 1-based and always given column first, as the
// program's own MoveCursor takes them.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/cp437.h"
#include "support/pty_child.h"
#include "support/terminal.h"
#include "support/utf8.h"
#include "support/vterm_screen.h"

namespace pty {

using support::DefaultWait;
using support::Millis;
using support::Terminal;

struct Options {
    int Cols = 80;
    int Rows = 25;
    std::string Term = "xterm-256color";  // empty: TERM is not set at all
    std::string ColorTerm;                // empty: COLORTERM is not set
    std::string LcAll = "C.UTF-8";
    bool RedirectStdout = false;  // standard output to a file; stdin and stderr stay the pty
    std::string StdoutPath;       // with RedirectStdout: this path instead (e.g. /dev/full)
    bool Utf8 = true;             // the emulator decodes UTF-8
    bool EraseToDefault = false;  // the emulator erases to its default colours (no bce)
    std::vector<std::pair<std::string, std::string>> Env;  // further variables
    bool RedirectStderr = false;  // standard error to a file (Session::Stderr); else the pty
    // Descriptors the program gets as its standard input, output and error in place of the pty
    // (-1: the pty, or the redirection above). Open them close-on-exec and at 3 or above: the
    // program then holds them only as 0 to 2. The pty stays its controlling terminal either way.
    int StdinFd = -1;
    int StdoutFd = -1;
    int StderrFd = -1;
    std::vector<std::string> Args;  // the program's arguments
};

// One screen cell as the emulator holds it (support/vterm_screen.h).
using support::Cell;

struct Exit {
    bool Exited = false;    // false: ended by a signal, or still running after the wait
    int Code = -1;          // exit status when Exited
    int Signal = 0;         // the signal when killed by one
    bool TimedOut = false;  // still running when the wait gave up
};

using support::DecodeUtf8;
using support::Utf8;

// Every termios field that differs, as "c_lflag: 0x... != 0x..." lines; empty when identical.
std::string TermiosDiff(const termios& before, const termios& after);

class Session : public Terminal {
public:
    explicit Session(Options options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Files in the program's working directory; usable before Start and after the exit.
    const std::string& WorkDir() const { return work_; }
    std::string PathOf(std::string_view name) const;
    void WriteFile(std::string_view name, std::string_view bytes) const;
    std::string ReadFile(std::string_view name) const;  // the bytes; empty when missing
    bool FileExists(std::string_view name) const;

    // Starts the binary (QUIVET_BINARY by default) with no arguments. The termios of the pty are
    // captured before the child may touch them. Returns false when forkpty fails.
    bool Start(const std::string& binary = QUIVET_BINARY);
    // Starts the binary through a command that runs it, e.g. {"strace", "-o", "/dev/null"}: the
    // binary's path is its last argument. Pid() is then the command's.
    bool StartThrough(std::vector<std::string> prefix, const std::string& binary = QUIVET_BINARY);
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !exited_; }

    // Keys: the bytes go to the program as the terminal sends them.
    bool Send(std::string_view bytes) override;
    void Signal(int signo) const;
    // New window size: the emulator and the pty take it, and the child is sent SIGWINCH.
    void Resize(int cols, int rows);
    // Bytes the emulator takes as if the terminal had done it by itself (the program sees nothing).
    void Scribble(std::string_view bytes);
    // Closes the master side: the line hangs up.
    void HangUp();

    // Reads what the program sent, for up to `wait`; returns once something arrived or the wait
    // is over.
    void Pump(Millis wait);
    // WaitUntil (support::Terminal) pumps until `done` holds or the wait is over. After one wait
    // has failed, later waits give up quickly, so a broken program fails a test at once instead
    // of at every step.
    // Waits until the program waits for an event and the terminal has read all it sent: asleep in
    // a poll() without end, or in a read or write of a file that takes its time, nothing left in
    // the terminal's queue. False when that does not come within `wait`.
    bool Settle(Millis wait = DefaultWait);
    // For a program that is not the form (a multiplexer in front of it): waits until it has sent
    // nothing for `quiet`.
    void Quiet(Millis quiet = Millis{60}, Millis wait = DefaultWait);
    // Waits for the child to end and reads all it sent before it ended.
    Exit WaitExit(Millis wait = DefaultWait);
    // Waits for the child to end, reading nothing (a terminal that reads nothing stays so); true
    // once it has ended. WaitExit then reads what it sent.
    bool WaitEnded(Millis wait) const { return child_.WaitEnded(static_cast<int>(wait.count())); }
    // The same as WaitExit, for the form's script (support::Terminal): true once it has ended.
    bool ReadToEnd(Millis wait) override { return !WaitExit(wait).TimedOut; }

    // The screen as the emulator shows it now; Terminal reads it (At, Row, Cursor, Dump, ...).
    const support::Emulator& Screen() const override { return screen_; }

    // Bytes the program has sent to the terminal so far.
    size_t BytesReceived() const override { return received_; }
    // Every byte the program has sent to the terminal so far.
    const std::string& Raw() const { return raw_; }

    // Redirected standard output, as bytes.
    std::string Stdout() const;
    // Redirected standard error, as bytes.
    std::string Stderr() const;
    // Sets the terminal's settings from outside, as a shell does when a program stops.
    void SetTermios(const termios& t) const;
    // Bytes the program has written that the terminal has not read yet.
    int PendingOutput() const;
    // Holds the program's output where it is, as a terminal's flow control does: its next write
    // blocks (EAGAIN, no POLLOUT) until ReleaseOutput. Keys and signals still reach it. False when
    // the terminal cannot be reached.
    bool HoldOutput() const;
    bool ReleaseOutput() const;
    // While paused, Pump and the waits read nothing: what the program sends stays in the terminal's
    // queue (PendingOutput) until reading resumes. The end of the program still reads it all.
    void PauseReading() { paused_ = true; }
    void ResumeReading() { paused_ = false; }

    // The process as /proc shows it (the command's, under StartThrough).
    // Its state letter (R, S, D, T, ...), or '?' once it is gone.
    char ProcessState() const;
    // Whether it is blocked in a poll() with no time limit: it waits for an event, and cannot be
    // spinning (/proc's syscall file).
    bool PollsWithoutEnd() const;
    // Bytes it has read so far, from files and the terminal alike; -1 when unknown.
    long BytesRead() const;
    // Where its descriptor on the work file `name` stands, or -1 when it has none open.
    long FileOffset(std::string_view name) const;

    const termios& TermiosBefore() const { return before_; }
    const termios& TermiosAfter() const { return after_; }  // captured when the child ended
    termios TermiosNow() const;

protected:
    bool Await(const std::function<bool()>& done, Millis wait) override;

private:
    void Feed(const char* bytes, size_t n);
    void Reap(int status);
    void Drain();

    Options options_;
    std::string root_;
    std::string work_;
    std::string stdoutPath_;
    std::vector<std::string> prefix_;
    support::PtyChild child_;  // starts, signals, resizes, hangs up and reaps the program
    int master_ = -1;          // child_'s master, while it is open
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    bool failedWait_ = false;
    support::Emulator screen_;
    bool paused_ = false;
    size_t received_ = 0;
    std::string raw_;
    termios before_{};
    termios after_{};
};


// The form as the applicant meets it: its prompts, a scripted applicant and the file the answers
// make.

constexpr int QuestionCount = 18;
extern const char* const Prompts[QuestionCount];  // in question order, exactly as shown
constexpr std::string_view PausePrompt = "<> PLEASE PRESS ENTER <>";

// The answers as the form stores them; numbers as the file shows them.
struct Application {
    std::string Handle, FullName, City, State, Country;
    long long ZipCode = 0;
    std::string Phone, Reference1, Reference2, Reference3, Board1, Board2, Board3;
    long long SystemMegs = 0, PhoneLines = 0, ModemSpeeds = 0, MbWeek = 0, HrsDay = 0;
};
Application SampleApplication();
// What an applicant types for each question, in question order: the texts and the numbers in
// decimal.
std::vector<std::string> TypedAnswers(const Application& a);
// The eighteen labelled lines, CR LF after each, as the file must hold them. Texts are cut to
// their capacities.
std::string ApplicationFile(const Application& a);

// The `length` cells from (col, row) show foreground `fg` on black, blinking or not.
void ExpectColour(const Terminal& s, int col, int row, int length, int fg, bool blink);
// The screen a complete run ends on: the two credit lines in their colours on rows 15 and 16,
// every other row empty, the cursor at the start of row 17.
void ExpectCreditsScreen(const Terminal& s);

// Waits for the pause prompt, sends Enter and waits for question 1. On a terminal of fewer than 25
// rows the prompt (row 24) and the cursor (row 25) show on its last two rows.
::testing::AssertionResult PassPause(Terminal& s);
// Question `number` (1-18) must stand alone on a cleared screen: its prompt on row 1 in cyan,
// the cursor on row 2. Types `typed`, checks its echo in green on row 2, then sends Enter.
::testing::AssertionResult AskedAndAnswered(Terminal& s, int number, std::string_view typed,
                                            bool enter = true);
// Only waits for question `number`'s screen.
::testing::AssertionResult WaitQuestion(Terminal& s, int number);
// Answers questions first to last with the typed texts (typed[0] is question 1), as
// AskedAndAnswered does.
::testing::AssertionResult AnswerQuestions(Terminal& s, const std::vector<std::string>& typed,
                                           int first = 1, int last = QuestionCount);

// How the applicant answers a whole run: each answer typed and checked on its question's screen
// (AskedAndAnswered); each key alone, waited for on the screen (so every key the program takes is
// a sync point of its own); or each answer with its Enter at once, as when pasted.
enum class Keys { Checked, Typed, Pasted };
// A whole run from the pause prompt: Enter, then the answers (typed[0] is question 1) as `keys`
// says, each question waited for on its screen, then the end. `wait` bounds each wait (a program
// under a tool answers slowly). The keys sent are counted into *sent when it is given.
Exit CompleteRun(Session& s, const std::vector<std::string>& typed, Keys keys = Keys::Checked,
                 Millis wait = DefaultWait, int* sent = nullptr);
// The same keys and waits on any terminal, up to the last answer's Enter; the end is the
// caller's to wait for.
void TypeRun(Terminal& s, const std::vector<std::string>& typed, Keys keys = Keys::Checked,
             Millis wait = DefaultWait, int* sent = nullptr);
// How a complete run ends: status 0, exactly the application file the answers make (named by
// its handle), the credits on the screen.
::testing::AssertionResult EndedComplete(const Session& s, const Exit& e, const Application& a);

// A small advert of two lines, so a run needs no other file.
constexpr std::string_view SmallAdvert = "QUiVET COURiERS\r\nMembership form\r\n\x1a";

// A session whose working directory holds `advert` as the program's advert file, quivet.add; not
// started yet.
std::unique_ptr<Session> WithAdvert(std::string_view advert, Options options = {});
// The same, started; a start that fails fails the test.
std::unique_ptr<Session> Begin(std::string_view advert = SmallAdvert, Options options = {});

// The error report line for `code` with any place: "Runtime error 106 at 0000:0A5C." as a row of
// the screen shows it (no line end).
bool IsReportRow(std::string_view row, int code);
// The same line as bytes, with its CR LF, and nothing else.
bool IsReportBytes(std::string_view bytes, int code);

// Code page 437 glyphs (support/cp437.h).
using support::Cp437;
using support::Cp437ToUtf8;

// The process's /proc/<pid>/<name>; empty once the process is gone, also in the middle of the
// read.
std::string ProcFile(pid_t pid, const std::string& name);
// Its state letter (R, S, D, T, Z, ...), or '?' once it is gone.
char ProcessState(pid_t pid);
// Where its descriptor on the file at `path` stands, or -1 when it has none open.
long FileOffset(pid_t pid, const std::string& path);
// A number from the process's /proc/<pid>/<file>: the one after `label` at the start of a line,
// as "rchar:" in io or "VmHWM:" in status; -1 when there is none.
long ProcValue(pid_t pid, const char* file, std::string_view label);

// Names the two cases of a test run with standard output on the terminal (false) and redirected
// to a file (true).
std::string StdoutCase(const ::testing::TestParamInfo<bool>& info);

// The environment entry that turns off a sanitizer build's leak check at exit, for a program
// that cannot have it: one started under a tracer (LeakSanitizer cannot run under one, and the
// build would end with its error instead of the program's status), or one that may be sent
// SIGCONT as it ends (the check stops the program by ptrace, and a SIGCONT cancels that stop: the
// check would wait for ever).
std::string SanitizerOptions();
// The environment entry a program that is to die of a crash signal needs: a sanitizer build would
// catch the signal and end with its own report instead.
std::string CrashSanitizerOptions();
// Lets no process started from now on leave a core file: for tests whose programs die of a signal on
// purpose.
void NoCoreFiles();

// Signals and the terminal's hand-back (the signal tests).

// The terminal as the program found it: the same settings, the cursor shown, the default pen.
void ExpectTerminalHandedBack(const Session& s);
// Whether the signal has been sent to the process and not yet taken by it.
bool SignalPending(const Session& s, int signo);

// An advert of numbered lines, each one different (AdvertLine(1) to AdvertLine(LongAdvertLines),
// CR LF after each), long enough (24 MB) to outlast the program's first update to the terminal.
constexpr int LongAdvertLines = 750000;
constexpr std::string_view LongAdvertText = "QUiVET COURiERS want you";  // in every line
std::string AdvertLine(int i);
const std::string& LongAdvert();
// The program sleeps with the advert open and not read to its end: in the middle of the advert,
// the only thing it waits for is its terminal taking more output.
bool BlockedInAdvert(const Session& s, size_t advertSize);
// With the long advert on its way: waits until some of it is on the screen and the prompt is not,
// then holds the output and waits until the program is blocked in the middle of the advert. The
// output stays held until ReleaseOutput.
::testing::AssertionResult HoldInLongAdvert(Session& s);
// Sends a signal whose handling must write to the terminal at once (a crash's hand-back cannot wait
// for a held terminal): the output is let go while the program is stopped, and the signal comes
// before it runs on, so that the signal still finds it where it was held.
::testing::AssertionResult SignalAsOutputIsLetGo(Session& s, int signo);

// An advert to stall an output that nobody reads: 1 GB, made in an instant as a sparse file. Rows
// of line and block glyphs at the start (StallAdvertHead bytes), so that every update is a whole
// frame and the output's queue fills at once, then blanks (the hole). The program is blocked long
// before it reaches the hole. False when it cannot be written.
constexpr off_t StallAdvertSize = 1024L * 1024 * 1024;
constexpr size_t StallAdvertHead = 64u << 20;
bool WriteStallAdvert(const std::string& path);

// The path of strace when it is there and may trace here (a container can forbid ptrace);
// empty otherwise.
const std::string& Strace();

// True when the program under test was built with sanitizers (valgrind cannot run it then).
constexpr bool Sanitized =
#ifdef QUIVET_SANITIZED
    true;
#else
    false;
#endif

}  // namespace pty
