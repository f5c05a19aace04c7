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

// The head Send puts before a message ("<12>quivet[PID]: ", a pid of at most ten digits) fits in
// this, so a message is never cut again once it is whole.
constexpr int HeadRoom = 32;

// The length of the UTF-8 character at s (n bytes there) when it is valid (shortest form, no
// surrogate, at most U+10FFFF) and printable; else 0. Not printable: C0, DEL, C1 (U+0080 to
// U+009F) and the noncharacters (U+FDD0 to U+FDEF, U+nFFFE, U+nFFFF), which a journal takes
// for binary data rather than text.
int PrintableLength(const unsigned char* s, int n) {
    unsigned char c = s[0];
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    int length = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (length == 0 || length > n) return 0;
    uint32_t code = c & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3F);
    }
    constexpr uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < Least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code <= 0x9F || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return 0;
    return length;
}

// A line built in place, cut to its bound; a piece that would cross the bound is left out whole,
// so a line never ends inside an escape or a character.
struct Line {
    char Text[LineCapacity];
    int Length = 0;
    int Bound = LineCapacity - HeadRoom;
    bool Fits(int n) const { return Length + n <= Bound; }
    void Add(const char* s) {
        while (s && *s && Length < Bound) Text[Length++] = *s++;
    }
    void AddNumber(long v) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        for (const char* p = digits; p < end && Length < Bound; ++p) Text[Length++] = *p;
    }
    // Text from outside (a terminal type, an address, a file name), `reserve` bytes kept free
    // after it: printable UTF-8 as it is, every other byte as \xHH (each byte of an invalid
    // sequence or a control character), so a line is always one line of printable text. With
    // `quotes`, a quote or backslash is escaped too, so that the text cannot close its quotes.
    void AddEscaped(const char* s, bool quotes, int reserve) {
        static constexpr char Hex[] = "0123456789abcdef";
        auto text = reinterpret_cast<const unsigned char*>(s ? s : "");
        int n = static_cast<int>(strlen(s ? s : ""));
        for (int i = 0; i < n;) {
            int length = PrintableLength(text + i, n - i);
            if (quotes && (text[i] == '"' || text[i] == '\\')) {
                if (!Fits(2 + reserve)) return;
                Text[Length++] = '\\';
                Text[Length++] = static_cast<char>(text[i++]);
            } else if (length > 0) {
                if (!Fits(length + reserve)) return;
                for (int k = 0; k < length; ++k) Text[Length++] = static_cast<char>(text[i++]);
            } else {
                if (!Fits(4 + reserve)) return;
                Text[Length++] = '\\';
                Text[Length++] = 'x';
                Text[Length++] = Hex[text[i] >> 4];
                Text[Length++] = Hex[text[i++] & 15];
            }
        }
    }
    void AddQuoted(const char* s) {
        if (!Fits(2)) return;
        Add("\"");
        AddEscaped(s, true, 1);
        Add("\"");
    }
};

void Send(int severity, const Line& message) {
    if (Log.Fd < 0) return;
    Line l;
    l.Bound = LineCapacity;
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
        l.AddEscaped(peer, true, 0);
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
        l.AddEscaped(part, false, 0);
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
