#include "support/telnet_caller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "support/cp437.h"

namespace support {

namespace telnet {

std::string Command(unsigned char verb, unsigned char option) {
    return {static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string Subnegotiation(unsigned char option, std::string_view data) {
    std::string out{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(option)};
    for (char c : data) {
        out += c;
        if (static_cast<unsigned char>(c) == Iac) out += c;
    }
    return out + std::string{static_cast<char>(Iac), static_cast<char>(Se)};
}

}  // namespace telnet

namespace {

using Clock = std::chrono::steady_clock;
using namespace telnet;

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string OptionName(int option) {
    switch (option) {
        case Binary:
            return "BINARY";
        case Echo:
            return "ECHO";
        case Sga:
            return "SGA";
        case Status:
            return "STATUS";
        case TimingMark:
            return "TIMING-MARK";
        case Ttype:
            return "TTYPE";
        case Naws:
            return "NAWS";
        case Tspeed:
            return "TSPEED";
        case Lflow:
            return "LFLOW";
        case Linemode:
            return "LINEMODE";
        case Xdisploc:
            return "XDISPLOC";
        case 36:
            return "OLD-ENVIRON";
        case 37:
            return "AUTHENTICATION";
        case 38:
            return "ENCRYPT";
        case NewEnviron:
            return "NEW-ENVIRON";
        default:
            return std::to_string(option);
    }
}

std::string VerbName(unsigned char verb) {
    static const char* const names[] = {"SE", "NOP", "DM", "BRK",  "IP",   "AO", "AYT", "EC",
                                        "EL", "GA",  "SB", "WILL", "WONT", "DO", "DONT"};
    return verb >= Se && verb < Iac ? names[verb - Se] : std::to_string(verb);
}

}  // namespace

std::string Describe(const TelnetCommand& c) {
    std::string text = VerbName(c.Verb);
    if (c.Option >= 0) text += " " + OptionName(c.Option);
    for (unsigned char b : c.Data) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", b);
        text += hex;
    }
    return text;
}

TelnetCaller::TelnetCaller(TelnetOptions options)
    : options_(std::move(options)),
      // A program that switched to the alternate screen loses it when it switches back.
      screen_(options_.Cols, options_.Rows, /*utf8=*/true, /*altScreen=*/true) {
    screen_.BoldIsBright(options_.Cp437);
}

TelnetCaller::~TelnetCaller() {
    Close();
}

bool TelnetCaller::Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0) return false;
    if (options_.ReceiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &options_.ReceiveBuffer,
                   sizeof options_.ReceiveBuffer);
    int r;
    while ((r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        close(s);
        return false;
    }
    Adopt(s);
    return true;
}

void TelnetCaller::Adopt(int fd) {
    Close();
    fd_ = fd;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ended_ = reset_ = false;
    Greet();
}

void TelnetCaller::Greet() {
    if (!options_.Eager || options_.Silent) return;
    auto ask = [&](State* side, unsigned char verb, unsigned char option) {
        side[option] = State::Asked;
        out_ += Command(verb, option);
    };
    if (options_.Ttype) ask(local_, Will, Ttype);
    if (options_.Naws) ask(local_, Will, Naws);
    if (options_.Binary) {
        ask(local_, Will, Binary);
        ask(remote_, Do, Binary);
    }
    Flush();
}

bool TelnetCaller::Send(std::string_view keys) {
    for (char c : keys) {
        if (static_cast<unsigned char>(c) == Iac)
            out_ += "\xff\xff";
        else if (c != '\r')
            out_ += c;
        else if (!options_.Enter.empty())
            out_ += options_.Enter;
        else
            out_ += Local(Binary) ? std::string("\r") : std::string("\r\0", 2);
    }
    return Flush();
}

bool TelnetCaller::SendRaw(std::string_view bytes) {
    out_ += bytes;
    return Flush();
}

void TelnetCaller::Resize(int cols, int rows) {
    options_.Cols = cols;
    options_.Rows = rows;
    screen_.Resize(cols, rows);
    if (Local(Naws)) {
        QueueSize();
        Flush();
    }
}

void TelnetCaller::ShutdownWrite() {
    Flush();
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void TelnetCaller::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    out_.clear();
}

void TelnetCaller::Abort() {
    if (fd_ >= 0) {
        linger now{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    Close();
}

bool TelnetCaller::Flush() {
    auto deadline = Clock::now() + DefaultWait;
    while (!out_.empty()) {
        if (fd_ < 0) return false;
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
            deadline = Clock::now() + DefaultWait;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;  // EPIPE, ECONNRESET: the line is gone
        int left = MillisLeft(deadline);
        if (left == 0) return false;
        // The server may be blocked writing to this side, and read no more until it is read.
        pollfd p{fd_, POLLOUT | POLLIN, 0};
        if (poll(&p, 1, left) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) && !ended_)
            ReadSome(0);
    }
    return true;
}

bool TelnetCaller::ReadSome(int waitMs) {
    if (fd_ < 0 || ended_) return false;
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    int r = poll(&p, 1, waitMs);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) return true;
    if (p.revents & POLLOUT) {
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) out_.erase(0, static_cast<size_t>(n));
    }
    unsigned char buf[1 << 16];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            received_ += static_cast<size_t>(n);
            if (options_.Received)
                options_.Received({reinterpret_cast<const char*>(buf), static_cast<size_t>(n)});
            Take(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        ended_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
        return false;
    }
    // The answers to what was just read go at once, as far as the line takes them.
    if (!out_.empty()) {
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) out_.erase(0, static_cast<size_t>(n));
    }
    return true;
}

bool TelnetCaller::ReadUntil(const std::function<bool()>& done, Millis wait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (done()) return true;
        int left = MillisLeft(deadline);
        if (left == 0 || !ReadSome(left)) return done();
    }
}

bool TelnetCaller::ReadToEnd(Millis wait) {
    auto deadline = Clock::now() + wait;
    while (!ended_ && fd_ >= 0) {
        int left = MillisLeft(deadline);
        if (left == 0) break;
        ReadSome(left);
    }
    return ended_;
}

int TelnetCaller::Count(unsigned char verb, int option) const {
    int n = 0;
    for (const TelnetCommand& c : commands_) n += c.Verb == verb && c.Option == option;
    return n;
}

void TelnetCaller::Take(const unsigned char* bytes, size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = bytes[i];
        switch (parse_) {
            // A byte of data or of a subnegotiation's: IAC begins a command, any other is kept.
            case Parse::Data:
            case Parse::Sb:
                if (b == Iac)
                    parse_ = parse_ == Parse::Data ? Parse::Iac : Parse::SbIac;
                else
                    (parse_ == Parse::Data ? data : sub_) += static_cast<char>(b);
                break;
            case Parse::SbIac:
                if (b == Se) {
                    Subnegotiation(sub_);
                    parse_ = Parse::Data;
                    break;
                }
                if (b == Iac) {
                    sub_ += static_cast<char>(b);
                    parse_ = Parse::Sb;
                    break;
                }
                // Any other command ends the subnegotiation unfinished and is taken as it comes.
                Subnegotiation(sub_);
                [[fallthrough]];
            case Parse::Iac:
                parse_ = Parse::Data;
                if (b == Iac) {
                    data += static_cast<char>(b);
                } else if (b >= Will) {
                    verb_ = b;
                    parse_ = Parse::Verb;
                } else if (b == Sb) {
                    sub_.clear();
                    parse_ = Parse::Sb;
                } else {
                    commands_.push_back({b, -1, {}});
                }
                break;
            case Parse::Verb:
                Negotiation(verb_, b);
                parse_ = Parse::Data;
                break;
        }
    }
    if (data.empty()) return;
    data_ += data;
    screen_.Feed(options_.Cp437 ? Cp437ToUtf8(data) : data);
}

bool TelnetCaller::Wants(unsigned char option) const {
    return (option == Ttype && options_.Ttype) || (option == Naws && options_.Naws) ||
           (option == Binary && options_.Binary) || option == Sga;
}

bool TelnetCaller::Accepts(unsigned char option) const {
    return option == Echo || option == Sga || (option == Binary && options_.Binary);
}

void TelnetCaller::Queue(unsigned char verb, unsigned char option) {
    out_ += Command(verb, option);
}

void TelnetCaller::QueueSize() {
    std::string size;
    for (int v : {options_.Cols, options_.Rows}) {
        size += static_cast<char>((v >> 8) & 0xFF);
        size += static_cast<char>(v & 0xFF);
    }
    out_ += telnet::Subnegotiation(Naws, size);
}

// Each side of each option is No, Asked (by this side, not answered yet) or Yes. A request for
// the state an option is already in, and the answer to this side's own request, get no reply.
void TelnetCaller::Negotiation(unsigned char verb, unsigned char option) {
    commands_.push_back({verb, option, {}});
    if (options_.Silent) return;
    // DO and DONT ask about this side's options, WILL and WONT about the server's; each side
    // agrees (WILL, DO) or refuses (WONT, DONT) in the same way.
    const bool ours = verb == Do || verb == Dont;
    State& side = ours ? local_[option] : remote_[option];
    const unsigned char agree = ours ? Will : Do, refuse = ours ? Wont : Dont;
    if (verb == Do || verb == Will) {
        if (!(ours ? Wants(option) : Accepts(option))) {
            Queue(refuse, option);
        } else if (side != State::Yes) {
            if (side == State::No) Queue(agree, option);
            side = State::Yes;
            if (ours && option == Naws) QueueSize();
        }
    } else {
        if (side == State::Yes) Queue(refuse, option);
        side = State::No;
    }
}

void TelnetCaller::Subnegotiation(const std::string& sub) {
    TelnetCommand c{Sb, -1, {}};
    if (!sub.empty()) {
        c.Option = static_cast<unsigned char>(sub[0]);
        c.Data = sub.substr(1);
    }
    commands_.push_back(c);
    if (options_.Silent) return;
    if (c.Option == Ttype && c.Data == std::string(1, static_cast<char>(TtypeSend)) && Local(Ttype))
        out_ += telnet::Subnegotiation(
            Ttype, std::string(1, static_cast<char>(TtypeIs)) + *options_.Ttype);
}

}  // namespace support
