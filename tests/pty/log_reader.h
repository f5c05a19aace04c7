// The program's call log as a test reads it: a datagram socket bound where the program sends its
// lines (a Session's LogPath, or QUIVET_SYSLOG_SOCKET for a program a server starts), never the
// machine's /dev/log.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pty {

// The log's socket, bound where the program sends its lines; Fd is -1 when that failed.
struct LogReader {
    int Fd = -1;
    explicit LogReader(const std::string& path) {
        Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        unlink(path.c_str());
        if (bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(Fd);
            Fd = -1;
        }
    }
    ~LogReader() {
        if (Fd >= 0) close(Fd);
    }
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;
    // The lines sent so far, waiting up to `waitMs` for each until `count` came.
    std::vector<std::string> Lines(size_t count, int waitMs = 3000) const {
        std::vector<std::string> lines;
        pollfd in{Fd, POLLIN, 0};
        while (lines.size() < count && poll(&in, 1, waitMs) > 0) {
            char buf[1024];
            ssize_t n = recv(Fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            lines.emplace_back(buf, static_cast<size_t>(n));
        }
        return lines;
    }
};

}  // namespace pty
