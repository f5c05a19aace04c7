#include "door/drop_file.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "os/os.h"

namespace door {

namespace {

// Far more than a drop file holds (eleven short lines); one that does not end by then is not one.
constexpr int FileCapacity = 4096;
constexpr int Lines = 11;

struct Line {
    const char* Start;
    int Length;
};

// The line's number: decimal digits, blanks around them allowed.
bool Number(Line line, int& out) {
    const char* p = line.Start;
    const char* end = line.Start + line.Length;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (p == end) return false;
    auto [stop, ec] = std::from_chars(p, end, out);
    return ec == std::errc{} && stop == end && out >= 0;
}

}  // namespace

const char* ReadDropFile(const char* path, DropFile& out) {
    static char text[FileCapacity + 1];
    static char why[160];
    int fd = os::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    int length = 0;
    int err = fd < 0 ? errno : 0;
    while (fd >= 0 && length <= FileCapacity) {
        ssize_t n = os::Read(fd, text + length, static_cast<size_t>(FileCapacity + 1 - length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        length += static_cast<int>(n);
    }
    if (fd >= 0) os::Close(fd);
    if (err != 0) {
        constexpr char Head[] = "cannot be read: ";
        const char* cause = strerror(err);
        size_t c = strlen(cause);
        if (c > sizeof why - sizeof Head) c = sizeof why - sizeof Head;
        memcpy(why, Head, sizeof Head - 1);
        memcpy(why + sizeof Head - 1, cause, c);
        why[sizeof Head - 1 + c] = 0;
        return why;
    }
    if (length > FileCapacity) return "is too long for a drop file";

    Line lines[Lines] = {};
    int count = 0;
    for (int i = 0; i < length && count < Lines;) {
        int start = i;
        while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
        lines[count++] = {text + start, i - start};
        if (i < length && text[i] == '\r') ++i;
        if (i < length && text[i] == '\n') ++i;
    }
    if (count < Lines) return "has fewer than 11 lines";
    static constexpr struct {
        int Index;
        const char* Why;
    } Numbers[] = {
        {0, "line 1 (comm type) is not a number"},    {1, "line 2 (socket) is not a number"},
        {8, "line 9 (minutes left) is not a number"}, {9, "line 10 (emulation) is not a number"},
        {10, "line 11 (node) is not a number"},
    };
    int values[Lines] = {};
    for (const auto& n : Numbers)
        if (!Number(lines[n.Index], values[n.Index])) return n.Why;
    if (values[0] > 2) return "line 1 (comm type) is not 0, 1 or 2";
    out.Type = static_cast<Comm>(values[0]);
    out.Fd = values[1];
    out.MinutesLeft = values[8];
    out.Emulation = values[9];
    out.Node = values[10];
    return nullptr;
}

}  // namespace door
