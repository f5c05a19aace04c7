// A caller's terminal program for the door tests: connects its terminal (standard input and
// output, put in raw mode) to a server on a loopback port, as a telnet client or as a raw TCP
// client does. A hang-up of its terminal closes the connection; the server's end of the
// connection ends the program.
//
//   door_caller telnet TTYPE LOG PORT   answers the server's negotiation, announces TTYPE and
//                                       the terminal's size, sends Enter as CR NUL and 0xFF as
//                                       IAC IAC, and passes the server's data on undoubled
//                                       (a 7-bit client: it refuses BINARY, which telnetd offers
//                                       once the program's terminal is raw, and telnetd then
//                                       sets that terminal to 7 bits: ISTRIP, CS7)
//   door_caller binary TTYPE LOG PORT   the same, and asks for 8-bit data both ways (BINARY) as
//                                       it connects, with its type and size: Enter then goes out
//                                       as a lone CR
//   door_caller accept TTYPE LOG PORT   asks for nothing, but takes BINARY when the server
//                                       offers it, as inetutils telnet and PuTTY do
//   door_caller lf|cr - LOG PORT        raw bytes both ways; Enter goes out as LF or as CR
//
// LOG ("-" for none) receives every byte the server sent, negotiation included. The telnet
// modes are the tests' own client (support/telnet_caller.h) on the terminal's bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/telnet_caller.h"

namespace {

bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The terminal's keys come as they are typed, and go on unseen: the server echoes.
void MakeRaw() {
    termios t{};
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
}

int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return s;
}

// Waits for the terminal or the line; -1 when the wait itself fails. p[0] is the terminal.
int AwaitEither(pollfd (&p)[2]) {
    for (;;) {
        int r = poll(p, 2, -1);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads what the terminal typed; 0 once it hung up.
ssize_t ReadTerminal(unsigned char* buf, size_t size) {
    for (;;) {
        ssize_t n = read(0, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// A raw TCP client: bytes pass unchanged both ways, but for Enter (CR) sent as `enter`.
int RawCall(int sock, char enter, int log) {
    unsigned char buf[65536];
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
        if (AwaitEither(p) < 0) return 4;
        if (p[1].revents) {
            ssize_t n = read(sock, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the server ended the call
            if (log >= 0) WriteAll(log, buf, static_cast<size_t>(n));
            if (!WriteAll(1, buf, static_cast<size_t>(n))) return 0;
        }
        if (p[0].revents) {
            ssize_t n = ReadTerminal(buf, sizeof buf);
            if (n <= 0) return 0;  // the caller hung up: the connection goes with the terminal
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\r') buf[i] = static_cast<unsigned char>(enter);
            if (!WriteAll(sock, buf, static_cast<size_t>(n))) return 0;
        }
    }
}

// A telnet client: the server's data goes to the terminal as it comes, the terminal's keys to the
// server as a telnet client sends them.
int TelnetCall(const std::string& mode, const char* ttype, int log, int port) {
    support::TelnetOptions o;
    o.Ttype = ttype;
    winsize ws{};
    if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        o.Cols = ws.ws_col;
        o.Rows = ws.ws_row;
    }
    o.Binary = mode != "telnet";
    o.Eager = mode == "binary";
    if (log >= 0)
        o.Received = [log](std::string_view bytes) { WriteAll(log, bytes.data(), bytes.size()); };
    support::TelnetCaller caller(o);
    if (!caller.Connect(port)) return 3;
    MakeRaw();
    size_t passed = 0;  // of the server's data, the bytes the terminal has been given
    auto passOn = [&] {
        const std::string& data = caller.Data();
        bool written = WriteAll(1, data.data() + passed, data.size() - passed);
        passed = data.size();
        return written;
    };
    unsigned char buf[65536];
    for (;;) {
        if (!passOn()) return 0;
        pollfd p[2] = {{0, POLLIN, 0}, {caller.Fd(), POLLIN, 0}};
        if (AwaitEither(p) < 0) return 4;
        if (p[1].revents && !caller.ReadWaiting()) {
            passOn();
            return 0;  // the server ended the call
        }
        if (p[0].revents) {
            ssize_t n = ReadTerminal(buf, sizeof buf);
            if (n <= 0) return 0;  // the caller hung up: the connection goes with the terminal
            if (!caller.Send({reinterpret_cast<const char*>(buf), static_cast<size_t>(n)}))
                return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    int log = -1;
    if (std::strcmp(argv[3], "-") != 0)
        log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int port = std::atoi(argv[4]);
    if (mode == "lf" || mode == "cr") {
        int sock = Connect(port);
        if (sock < 0) return 3;
        MakeRaw();
        return RawCall(sock, mode == "lf" ? '\n' : '\r', log);
    }
    return TelnetCall(mode, argv[2], log, port);
}
