// A child process of the test, known by its pid until it is reaped: started as a server starts a
// program (a session of its own, no terminal, the descriptors it is handed and no others), or
// forked elsewhere and handed over (PtyChild's forkpty).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace support {

// An argument vector and an environment as execve takes them, made before a fork (the child may
// not allocate). Valid while this lives.
class ExecStrings {
  public:
    ExecStrings(std::vector<std::string> argv, std::vector<std::string> env);
    ExecStrings(const ExecStrings&) = delete;
    ExecStrings& operator=(const ExecStrings&) = delete;
    char* const* Argv() const { return argv_.data(); }
    char* const* Envp() const { return envp_.data(); }

  private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

struct Launch {
    std::vector<std::string> Argv;  // Argv[0] a full path
    std::vector<std::string> Env;   // the whole environment, each "NAME=value"
    std::string Cwd;                // empty: the test's own
    // The child's descriptors, each {its number, the test's descriptor it is a copy of}. Standard
    // input, output and error that are not named are /dev/null; nothing else is left open.
    std::vector<std::pair<int, int>> Fds;
    std::string StderrPath;  // standard error into this file (created or emptied) instead
};

// Waits up to waitMs for process `pid` to end (its pidfd becomes readable), any process, not only
// a child; true once it has (or is gone already).
bool WaitEnded(pid_t pid, int waitMs);

class Process {
  public:
    Process() = default;
    ~Process() { End(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Forks and runs the program (ending the one before); false when the fork fails. A program
    // that cannot be run ends with status 127 (126: the folder or a descriptor failed).
    bool Start(const Launch& launch);
    // Takes a child forked by the caller.
    void Adopt(pid_t pid);
    // Kills the program (SIGKILL) if it is not reaped yet, and reaps it.
    void End();

    pid_t Pid() const { return pid_; }
    bool Reaped() const { return reaped_; }
    // Waits up to waitMs for the program to end (its pidfd becomes readable), without reaping it.
    bool WaitEnded(int waitMs) const;
    // Reaps the program once it has ended, waiting up to waitMs (-1: no limit); true with its
    // wait status in `status` once reaped.
    bool Reap(int& status, int waitMs);
    void Signal(int signo) const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace support
