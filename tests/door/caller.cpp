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
//                                       it connects: Enter then goes out as a lone CR
//   door_caller accept TTYPE LOG PORT   asks for nothing, but takes BINARY when the server
//                                       offers it, as inetutils telnet and PuTTY do
//   door_caller lf|cr - LOG PORT        raw bytes both ways; Enter goes out as LF or as CR
//
// LOG ("-" for none) receives every byte the server sent, negotiation included.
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

namespace {

constexpr unsigned char Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr unsigned char OptBinary = 0, OptEcho = 1, OptSga = 3, OptTtype = 24, OptNaws = 31;
constexpr unsigned char TtypeIs = 0, TtypeSend = 1;

enum class Mode { Telnet, Lf, Cr };

struct Caller {
    Mode LineMode = Mode::Telnet;
    bool Binary = false;     // takes BINARY when offered
    bool AskBinary = false;  // asks for BINARY as it connects
    std::string Ttype;
    int Sock = -1;
    int Log = -1;
    bool Will[256] = {};  // options this side has agreed to do
    bool Do[256] = {};    // options this side has asked the server to do
    int State = 0;        // 0 data, 1 after IAC, 2 after IAC+verb, 3 in SB, 4 in SB after IAC
    unsigned char Verb = 0;
    std::string Sub;
};

Caller C;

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

void SendToServer(const std::string& bytes) {
    if (!WriteAll(C.Sock, bytes.data(), bytes.size())) _exit(0);
}

void Negotiate(unsigned char verb, unsigned char option) {
    SendToServer(
        std::string{static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)});
}

void SendWindowSize() {
    winsize ws{};
    if (ioctl(0, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) ws = winsize{25, 80, 0, 0};
    std::string sb{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(OptNaws)};
    for (unsigned v : {ws.ws_col, ws.ws_row})
        for (unsigned char b :
             {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}) {
            sb += static_cast<char>(b);
            if (b == Iac) sb += static_cast<char>(Iac);
        }
    sb += std::string{static_cast<char>(Iac), static_cast<char>(Se)};
    SendToServer(sb);
}

// The server asks (DO/DONT) this side to do an option, or offers (WILL/WONT) to do one itself.
// Each change of state is answered once, so the two sides never loop.
void Answer(unsigned char verb, unsigned char option) {
    bool binary = C.Binary && option == OptBinary;
    bool wanted = option == OptTtype || option == OptNaws || option == OptSga || binary;
    bool accepted = option == OptEcho || option == OptSga || binary;
    if (verb == Do) {
        if (wanted && !C.Will[option]) {
            C.Will[option] = true;
            Negotiate(Will, option);
            if (option == OptNaws) SendWindowSize();
        } else if (!wanted) {
            Negotiate(Wont, option);
        } else if (option == OptNaws) {
            SendWindowSize();
        }
    } else if (verb == Dont) {
        if (C.Will[option]) Negotiate(Wont, option);
        C.Will[option] = false;
    } else if (verb == Will) {
        if (accepted && !C.Do[option]) {
            C.Do[option] = true;
            Negotiate(Do, option);
        } else if (!accepted) {
            Negotiate(Dont, option);
        }
    } else if (verb == Wont) {
        if (C.Do[option]) Negotiate(Dont, option);
        C.Do[option] = false;
    }
}

void Subnegotiation() {
    if (C.Sub.size() >= 2 && static_cast<unsigned char>(C.Sub[0]) == OptTtype &&
        static_cast<unsigned char>(C.Sub[1]) == TtypeSend)
        SendToServer(std::string{static_cast<char>(Iac), static_cast<char>(Sb),
                                 static_cast<char>(OptTtype), static_cast<char>(TtypeIs)} +
                     C.Ttype + std::string{static_cast<char>(Iac), static_cast<char>(Se)});
}

// The server's bytes: the data goes to the terminal, the telnet commands are taken out.
void FromServer(const unsigned char* in, size_t n) {
    if (C.Log >= 0) WriteAll(C.Log, in, n);
    std::string data;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = in[i];
        if (C.LineMode != Mode::Telnet) {
            data += static_cast<char>(b);
            continue;
        }
        switch (C.State) {
            case 0:
                if (b == Iac)
                    C.State = 1;
                else
                    data += static_cast<char>(b);
                break;
            case 1:
                if (b == Iac) {
                    data += static_cast<char>(b);
                    C.State = 0;
                } else if (b >= Will) {
                    C.Verb = b;
                    C.State = 2;
                } else if (b == Sb) {
                    C.Sub.clear();
                    C.State = 3;
                } else {
                    C.State = 0;  // a command without an option
                }
                break;
            case 2:
                Answer(C.Verb, b);
                C.State = 0;
                break;
            case 3:
                if (b == Iac)
                    C.State = 4;
                else
                    C.Sub += static_cast<char>(b);
                break;
            default:
                if (b == Se) {
                    Subnegotiation();
                    C.State = 0;
                } else {
                    C.Sub += static_cast<char>(b);
                    C.State = 3;
                }
        }
    }
    if (!data.empty() && !WriteAll(1, data.data(), data.size())) _exit(0);
}

// The terminal's keys, with Enter and 0xFF as the chosen line speaks them.
void FromTerminal(const unsigned char* in, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char b = static_cast<char>(in[i]);
        // A CR stands alone only in binary data (RFC 854, 856).
        if (C.LineMode == Mode::Telnet && b == '\r' && !C.Will[OptBinary])
            out += std::string("\r\0", 2);
        else if (C.LineMode == Mode::Telnet && in[i] == Iac)
            out += "\xff\xff";
        else if (C.LineMode == Mode::Lf && b == '\r')
            out += '\n';
        else
            out += b;
    }
    SendToServer(out);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::string mode = argv[1];
    C.AskBinary = mode == "binary";
    C.Binary = C.AskBinary || mode == "accept";
    C.LineMode = mode == "telnet" || C.Binary ? Mode::Telnet : mode == "lf" ? Mode::Lf : Mode::Cr;
    C.Ttype = argv[2];
    if (std::strcmp(argv[3], "-") != 0)
        C.Log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    C.Sock = Connect(std::atoi(argv[4]));
    if (C.Sock < 0) return 3;
    if (C.AskBinary) {
        C.Will[OptBinary] = C.Do[OptBinary] = true;
        Negotiate(Will, OptBinary);
        Negotiate(Do, OptBinary);
    }
    termios t{};
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    unsigned char buf[65536];
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {C.Sock, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 4;
        }
        if (p[1].revents) {
            ssize_t n = read(C.Sock, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the server ended the call
            FromServer(buf, static_cast<size_t>(n));
        }
        if (p[0].revents) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The caller hung up: the connection goes with the terminal.
                close(C.Sock);
                return 0;
            }
            FromTerminal(buf, static_cast<size_t>(n));
        }
    }
}
