// Runs a program as a server would (the same descriptors, terminal and session) and records how
// it ended, for the door tests: door_status STATUSFILE PROGRAM [ARGS...]. The file gets
// "exit N" or "signal N" once the program has ended. This process outlives the program's
// hang-up: it ignores SIGHUP and SIGTERM, which the program gets back at their defaults.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        signal(SIGHUP, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 4;
    char text[32];
    if (WIFEXITED(status))
        snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
    else
        snprintf(text, sizeof text, "signal %d\n", WTERMSIG(status));
    // Written whole under another name, then renamed: a reader sees all of it or nothing.
    std::string path = argv[1], part = path + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 5;
    ssize_t ignored = write(fd, text, std::string(text).size());
    (void)ignored;
    close(fd);
    rename(part.c_str(), path.c_str());
    // Ends without the exit handlers. In a sanitizer build they run a leak check, which stops
    // this process by ptrace and waits for the stop; a SIGCONT cancels that stop and the check
    // then waits for ever. A hang-up sends one to the session's leader, which this process is
    // where a server runs it first (sshd, socat, telnetd through a script that execs it).
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
