// A program started in a pseudo-terminal of its own, as a terminal emulator starts one: the pty is
// its controlling terminal, this side holds the master, non-blocking. The one pty driver of the
// terminal tests, the benchmarks and the screenshot tool; what the bytes mean is theirs.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace support {

struct PtyLaunch {
    std::vector<std::string> Argv;  // Argv[0] a path, or a name looked for on PATH in Env
    std::vector<std::string> Env;   // the whole environment, each "NAME=value"
    std::string Cwd;
    int Cols = 80;
    int Rows = 25;
    bool Raw = false;  // the pty starts raw (output untouched), else as a fresh one does
    // Descriptors the child takes as its standard input, output and error (-1: the pty), and files
    // it opens for output and error instead (empty: none), created or emptied.
    int Fds[3] = {-1, -1, -1};
    std::string StdoutPath;
    std::string StderrPath;
    // The child waits before it becomes the program until Go(), so the pty's settings can be read
    // as the program will find them.
    bool HoldUntilGo = false;
};

class PtyChild {
  public:
    PtyChild() = default;
    ~PtyChild() { End(); }
    // Ends the program (SIGKILL) if it still runs, reaps it and closes the master; the object may
    // start another.
    void End();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // Forks the program in a new pty (ending the one before); false when the pty or the fork
    // fails. A program that cannot be run ends with status 127 (126: the folder or a redirection
    // failed).
    bool Start(const PtyLaunch& launch);
    // Lets a child held by HoldUntilGo run on.
    void Go();

    int Master() const { return master_; }
    pid_t Pid() const { return process_.Pid(); }

    // Reads what the program sent into buf, waiting up to waitMs (-1: no limit) for the first
    // bytes. Returns how many came, 0 when none came in time, -1 once the program's side is closed
    // and all it sent has been read.
    ssize_t Read(char* buf, size_t capacity, int waitMs);
    // The same, appended to `out`.
    ssize_t Read(std::string& out, int waitMs);
    // Writes all of `bytes` as typed keys, waiting up to waitMs in all while the pty takes none.
    bool Send(std::string_view bytes, int waitMs);
    void Resize(int cols, int rows) const;
    // Closes the master side: the line hangs up.
    void CloseMaster();

    // Reaps the program if it has ended (waiting up to waitMs, -1: no limit); true with its wait
    // status in `status` once reaped.
    bool Reap(int& status, int waitMs) { return process_.Reap(status, waitMs); }
    bool Reaped() const { return process_.Reaped(); }
    // Waits up to waitMs for the program to end, without reaping it and without reading the pty:
    // its pidfd becomes readable once it has ended. True once it has.
    bool WaitEnded(int waitMs) const { return process_.WaitEnded(waitMs); }
    // Sends a signal to the program, if it still runs.
    void Signal(int signo) const { process_.Signal(signo); }

  private:
    int master_ = -1;
    Process process_;
    int go_ = -1;  // the write end the held child waits on
};

}  // namespace support
