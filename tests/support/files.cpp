/*
 * File helpers for tests: whole reads and writes, listings, a program search, temporary folders
 * and a bounded wait on a folder. Reading a path opens it and hands the descriptor to the same
 * loop that drains a caller's own descriptor, such as a pipe. A failed open or read gives empty or
 * shortened text, while a temporary folder that cannot be made aborts the process.
 */
#include "support/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace support {

// Plain reads: a stream throws when a read fails, as one of /proc does once its process is gone.
std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text = ReadAll(fd);
    close(fd);
    return text;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // An error ends the text just as end of file does; the descriptor stays open for the
        // caller to close.
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::string FindTool(const char* name) {
    const char* given = getenv("PATH");
    std::stringstream dirs(std::string(given ? given : "") + ":/usr/bin:/bin:/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An unset PATH leaves an empty first piece, skipped so that no lookup starts at the root.
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

std::string MakeTempFolder(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    return std::string(buf.data());
}

bool AwaitChangeIn(const std::string& folder, const std::function<bool()>& done,
                   std::chrono::milliseconds wait) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify the condition is tested once, with no wait.
    if (fd < 0) return done();
    inotify_add_watch(fd, folder.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE | IN_ATTRIB);
    // Looked at once the watch is in place, so no change between the two is missed.
    auto deadline = std::chrono::steady_clock::now() + wait;
    bool held = done();
    while (!held) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // The milliseconds were cut down, so 5.7 left polls for 6, not 5.
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) > 0) {
            char events[4096];
            // Emptied until the non-blocking read fails; events left queued would make the next
            // poll return at once.
            while (read(fd, events, sizeof events) > 0) {
            }
        }
        // Tested after a timeout too, so a condition met by the deadline still counts.
        held = done();
    }
    close(fd);
    return held;
}

}  // namespace support
