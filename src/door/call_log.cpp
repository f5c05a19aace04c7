#include "door/call_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "os/os.h"

namespace door {

namespace {

constexpr int Facility = 1 << 3;  // user
constexpr int Info = 6, Notice = 5, Warning = 4;
constexpr int LineCapacity = 480;  // well within any syslog's datagram

struct CallLogState {
    int Fd = -1;
    int64_t StartMs = 0;
};

constinit CallLogState Log{};

// A line built in place, cut to its capacity.
struct Line {
    char Text[LineCapacity];
    int Length = 0;
    void Add(const char* s) {
        while (s && *s && Length < LineCapacity) Text[Length++] = *s++;
    }
    void AddNumber(long v) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        for (const char* p = digits; p < end && Length < LineCapacity; ++p) Text[Length++] = *p;
    }
    // Text from outside (a terminal type, an address, a file name): quotes, backslashes and
    // control bytes escaped, so a line is always one line of what it says.
    void AddQuoted(const char* s) {
        Add("\"");
        for (; s && *s && Length < LineCapacity - 4; ++s) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                Text[Length++] = '\\';
                Text[Length++] = static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7F) {
                static constexpr char Hex[] = "0123456789abcdef";
                Text[Length++] = '\\';
                Text[Length++] = 'x';
                Text[Length++] = Hex[c >> 4];
                Text[Length++] = Hex[c & 15];
            } else {
                Text[Length++] = static_cast<char>(c);
            }
        }
        Add("\"");
    }
};

void Send(int severity, const Line& message) {
    if (Log.Fd < 0) return;
    Line l;
    l.Add("<");
    l.AddNumber(Facility | severity);
    l.Add(">quivet[");
    l.AddNumber(static_cast<long>(os::ProcessId()));
    l.Add("]: ");
    for (int i = 0; i < message.Length && l.Length < LineCapacity; ++i)
        l.Text[l.Length++] = message.Text[i];
    os::Send(Log.Fd, l.Text, static_cast<size_t>(l.Length), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void OpenCallLog() {
    Log.StartMs = os::NowMs();
    if (Log.Fd >= 0) return;
    const char* path = getenv("QUIVET_SYSLOG_SOCKET");
    if (!path || !*path) path = "/dev/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return;
    memcpy(address.sun_path, path, strlen(path));
    int fd = os::Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (os::Connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        os::Close(fd);
        return;
    }
    Log.Fd = fd;
}

void LogCallStart(const char* peer, int node, const char* term, int cols, int rows) {
    Line l;
    l.Add("start:");
    const char* comma = " ";
    if (peer) {
        l.Add(" from ");
        l.Add(peer);
        comma = ", ";
    }
    if (node >= 0) {
        l.Add(comma);
        l.Add("node ");
        l.AddNumber(node);
        comma = ", ";
    }
    l.Add(comma);
    l.Add("terminal ");
    if (term)
        l.AddQuoted(term);
    else
        l.Add("unnamed");
    l.Add(" ");
    l.AddNumber(cols);
    l.Add("x");
    l.AddNumber(rows);
    Send(Info, l);
}

void LogCallEnd(int status, const char* report, const char* cause, const Application& file) {
    Line l;
    l.Add("end: status ");
    l.AddNumber(status);
    for (const char* part : {report, cause}) {
        if (!part) continue;
        l.Add(", ");
        l.Add(part);
    }
    if (file.Name) {
        l.Add(", application ");
        l.AddQuoted(file.Name);
        if (!file.Made) {
            l.Add(" not made");
        } else if (file.Size >= 0) {
            l.Add(" (");
            l.AddNumber(file.Size);
            l.Add(" bytes)");
        }
    } else {
        l.Add(", no application file");
    }
    int64_t ms = os::NowMs() - Log.StartMs;
    l.Add(", ");
    l.AddNumber(static_cast<long>(ms / 1000));
    l.Add(".");
    l.AddNumber(static_cast<long>(ms % 1000 / 100));
    l.Add(" s");
    Send(status == 0 ? Info : status == 255 ? Notice : Warning, l);
}

}  // namespace door
