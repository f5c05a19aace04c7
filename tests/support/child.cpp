/*
 * Forks with a pipe as the child's standard output, drains it to its end and only then reaps, so a
 * child with much output cannot block on a full pipe.
 */
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"

namespace support {

ChildResult RunInChild(const std::function<void()>& body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(200);
    }
    // While the parent holds a write end, the read below never meets end of file.
    close(fds[1]);
    if (pid > 0) r.Out = ReadAll(fds[0]);
    close(fds[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid > 0 && WIFEXITED(status)) {
        r.Exited = true;
        r.Status = WEXITSTATUS(status);
    }
    return r;
}

}  // namespace support
