// The tests' own telnet client, written from the protocol and nothing else, so that it can check
// a telnet server and also send it what no client should. It answers the server's negotiation as
// a client does (each change of state answered once: the two sides never loop), records every
// command the server sent, takes IAC IAC in the data as one 0xFF, and feeds the data to a
// libvterm screen while keeping every data byte too.
//
// It is single-threaded and does nothing on its own: bytes are taken in only while a test waits
// (ReadUntil, ReadToEnd) or sends. A caller that is never asked to read never reads, and never
// answers the negotiation either.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/terminal.h"
#include "support/vterm_screen.h"

namespace support {

// Telnet's commands and the options this client knows by number (RFC 854 and the options' own).
namespace telnet {
constexpr unsigned char Se = 240, Nop = 241, Dm = 242, Brk = 243, Ip = 244, Ao = 245, Ayt = 246,
                        Ec = 247, El = 248, Ga = 249, Sb = 250, Will = 251, Wont = 252, Do = 253,
                        Dont = 254, Iac = 255;
constexpr unsigned char Binary = 0, Echo = 1, Sga = 3, Status = 5, TimingMark = 6, Ttype = 24,
                        Naws = 31, Tspeed = 32, Lflow = 33, Linemode = 34, Xdisploc = 35,
                        NewEnviron = 39;
constexpr unsigned char TtypeIs = 0, TtypeSend = 1;
// IAC verb option, as bytes.
std::string Command(unsigned char verb, unsigned char option);
// IAC SB option data IAC SE, with every 0xFF in the data doubled.
std::string Subnegotiation(unsigned char option, std::string_view data);
}  // namespace telnet

struct TelnetOptions {
    // The terminal type a TTYPE SEND is answered with; none: DO TTYPE is refused (WONT TTYPE).
    std::optional<std::string> Ttype = "xterm-256color";
    // The size: the screen's, and the one NAWS tells the server.
    int Cols = 80;
    int Rows = 25;
    bool Naws = true;    // tells the size by NAWS; else DO NAWS is refused
    bool Binary = true;  // takes BINARY both ways when the server offers it
    // Asks before the server does, as PuTTY and SyncTERM do: WILL TTYPE and WILL NAWS (and DO
    // and WILL BINARY) go out at once on connecting, so both sides' requests cross.
    bool Eager = false;
    // Answers nothing at all (a raw client such as nc): the commands are still taken out of the
    // data and recorded.
    bool Silent = false;
    // The screen takes each data byte as its code page 437 glyph and shows bold colours bright,
    // as a BBS terminal (SyncTERM) does; else it decodes UTF-8.
    bool Cp437 = false;
    // The line's receive buffer (SO_RCVBUF, set before connecting); 0: the kernel's. A small one
    // with nothing read holds the server's output back within a few kilobytes.
    int ReceiveBuffer = 0;
    // How a CR in Send goes out. Empty: as the NVT has it, CR NUL, or a lone CR once this side
    // sends BINARY (RFC 856). Any other text replaces each CR, e.g. "\r\n" or "\n".
    std::string Enter;
    // Given the server's bytes as they are read, commands included (a log of the line).
    std::function<void(std::string_view)> Received;
};

// A command the server sent: a negotiation (Will, Wont, Do, Dont) with its option, a
// subnegotiation (Sb) with its option and bytes (undoubled), or a lone command (Nop, Ga, ...,
// Option -1).
struct TelnetCommand {
    unsigned char Verb = 0;
    int Option = -1;
    std::string Data;
    bool operator==(const TelnetCommand&) const = default;
};
std::string Describe(const TelnetCommand& c);  // "DO NAWS", "SB TTYPE 01", ...

class TelnetCaller : public Terminal {
  public:
    explicit TelnetCaller(TelnetOptions options = {});
    ~TelnetCaller() override;
    TelnetCaller(const TelnetCaller&) = delete;
    TelnetCaller& operator=(const TelnetCaller&) = delete;

    // Calls 127.0.0.1:port; false when the connection is refused.
    bool Connect(int port);
    // Takes a connected stream socket (e.g. the test's end of a socketpair) as its line; the
    // caller owns it from now on.
    void Adopt(int fd);
    int Fd() const { return fd_; }

    // Keys, as a telnet client sends them: every 0xFF doubled, a CR as TelnetOptions::Enter says.
    // Waits while the line takes nothing, reading the server meanwhile (it may be waiting to be
    // read before it reads again); false when the line is gone or took nothing for DefaultWait.
    bool Send(std::string_view keys) override;
    // Bytes exactly as given: no doubling, no change to CR (for malformed input).
    bool SendRaw(std::string_view bytes);
    // A new window size: the screen takes it, and the server is told by NAWS once this side does
    // NAWS (the size goes out when the server asks for it otherwise).
    void Resize(int cols, int rows);
    // No more bytes from this side (a FIN); reading goes on.
    void ShutdownWrite();
    // Hangs up: closes the line (a FIN, or a reset when the server's bytes lie unread).
    void Close();
    // Hangs up with a reset (RST) whatever was read.
    void Abort();

    // Takes in the server's bytes, waiting on poll for each, until `done` holds; false when it
    // does not within `wait` or the server's side is gone first.
    bool ReadUntil(const std::function<bool()>& done, Millis wait = DefaultWait);
    // Takes in the server's bytes until it ends the line; false when it does not within `wait`.
    bool ReadToEnd(Millis wait) override;
    // Takes in what the line holds now, waiting for nothing (for a caller that polls Fd() itself);
    // false once the server has ended the line.
    bool ReadWaiting() { return ReadSome(0); }
    // The server ended the line (its FIN, or a reset).
    bool Ended() const { return ended_; }
    bool WasReset() const { return reset_; }

    // What the server sent: its commands in order, and its data with IAC IAC undoubled.
    const std::vector<TelnetCommand>& Commands() const { return commands_; }
    int Count(unsigned char verb, int option = -1) const;
    const std::string& Data() const { return data_; }
    // The option is on for this side (it agreed to do it, WILL) or for the server (DO given).
    bool Local(unsigned char option) const { return local_[option] == State::Yes; }
    bool Remote(unsigned char option) const { return remote_[option] == State::Yes; }

    const Emulator& Screen() const override { return screen_; }
    // For a test that scribbles on the screen by itself (the program sees nothing).
    Emulator& Screen() { return screen_; }
    // Every byte the server sent, commands included.
    size_t BytesReceived() const override { return received_; }

  protected:
    bool Await(const std::function<bool()>& done, Millis wait) override {
        return ReadUntil(done, wait);
    }

  private:
    enum class State : unsigned char { No, Asked, Yes };
    enum class Parse : unsigned char { Data, Iac, Verb, Sb, SbIac };

    void Greet();
    bool Flush();               // writes out_ until it has all gone, reading meanwhile
    bool ReadSome(int waitMs);  // one poll, then what the line holds; false once it has ended
    void Take(const unsigned char* bytes, size_t n);
    void Negotiation(unsigned char verb, unsigned char option);
    void Subnegotiation(const std::string& sub);
    void Queue(unsigned char verb, unsigned char option);
    void QueueSize();
    bool Wants(unsigned char option) const;    // this side will do it when asked
    bool Accepts(unsigned char option) const;  // the server may do it

    TelnetOptions options_;
    int fd_ = -1;
    Emulator screen_;
    State local_[256] = {};
    State remote_[256] = {};
    Parse parse_ = Parse::Data;
    unsigned char verb_ = 0;
    std::string sub_;
    std::vector<TelnetCommand> commands_;
    std::string data_;
    std::string out_;  // bytes for the server not yet written; only whole commands are queued
    size_t received_ = 0;
    bool ended_ = false;
    bool reset_ = false;
};

}  // namespace support
