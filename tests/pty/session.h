// The pty session: runs the real binary in a pseudo-terminal and reads its screen through
// libvterm; its options, its exit, the termios it found and left, and a session started on an
// advert (WithAdvert, Begin).
//
// Each Session owns a fresh temporary folder: the program's working directory is its "work"
// subfolder, and a redirected standard output lands in a file beside it, so it never shows up
// among the program's own files. Positions are 1-based and always given column first, as the
// program's own MoveCursor takes them.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pty_child.h"
#include "support/terminal.h"
#include "support/vterm_screen.h"

namespace pty {

using support::DefaultWait;
using support::Margin;
using support::StopBound;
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
    // The program's working directory: empty for the session's own "work" subfolder; else this
    // folder, which the test made and keeps (several sessions may serve one folder, as a door
    // serves its callers).
    std::string WorkDir;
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
    // The datagram socket the program sends its call log to (QUIVET_SYSLOG_SOCKET): bound by
    // nobody unless a test binds it, before Start.
    std::string LogPath() const;
    std::string PathOf(std::string_view name) const;
    void WriteFile(std::string_view name, std::string_view bytes) const;
    std::string ReadFile(std::string_view name) const;  // the bytes; empty when missing
    bool FileExists(std::string_view name) const;

    // Starts the binary (QUIVET_BINARY by default) with Options::Args. The termios of the pty are
    // captured before the child may touch them. Returns false when forkpty fails.
    bool Start(const std::string& binary = QUIVET_BINARY);
    // Starts the binary through a command that runs it, e.g. {"strace", "-o", "/dev/null"}: the
    // binary's path follows it (then Options::Args). Pid() is then the command's.
    bool StartThrough(std::vector<std::string> prefix, const std::string& binary = QUIVET_BINARY);
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !exited_; }
    // The terminal a wait for this session's next event polls: -1 when there is none to read.
    int TerminalFd() const { return paused_ ? -1 : master_; }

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
    // Bold reads as the bright colours from now on, as xterm and a PC terminal show it.
    void BoldIsBright(bool on) { screen_.BoldIsBright(on); }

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
    // Whether it is blocked in a poll() with no time limit, or one of a minute or more (the idle
    // limit's): it waits for an event, and cannot be spinning (/proc's syscall file).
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

// A small advert of two lines, so a run needs no other file.
constexpr std::string_view SmallAdvert = "QUiVET COURiERS\r\nMembership form\r\n\x1a";

// A session whose working directory holds `advert` as the program's advert file, quivet.add; not
// started yet.
std::unique_ptr<Session> WithAdvert(std::string_view advert, Options options = {});
// The same, started; a start that fails fails the test.
std::unique_ptr<Session> Begin(std::string_view advert = SmallAdvert, Options options = {});

// Waits, at most `bound`, until one of the running sessions has bytes to read or its program
// has let go of the terminal (it is ending): for a loop that pumps many sessions in turn and has
// found nothing to do.
void AwaitAny(const std::vector<std::unique_ptr<Session>>& sessions, Millis bound);

}  // namespace pty
