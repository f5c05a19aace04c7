// The telnet conversation on a caller's socket, the server's side, through libtelnet. It asks for
// what the screen needs: the server echoes (WILL ECHO), no go-aheads (WILL SGA), the caller's
// window size (DO NAWS) and terminal type (DO TTYPE, then SEND), 8-bit data both ways (WILL and
// DO BINARY); every other option is refused, and no option is asked for twice. What the caller
// sends comes out as data with every command and subnegotiation taken out; what goes to it has
// each 0xFF doubled. Pure framing: the telnet line (telnet_line.cpp) owns the socket and its
// writes. The one scanner of telnet's commands is here too, for the key decoder as well.
#pragma once

#include <cstdint>

namespace line {

// The longest terminal type kept, its NUL included; a longer one is cut to fit.
constexpr int TerminalTypeCapacity = 64;

// The caller's terminal as the conversation has told it so far.
struct TelnetCaller {
    int Cols;  // from NAWS; 0 until one came
    int Rows;
    bool SizeAnswered;                // a NAWS came, or the caller refused to send one
    bool TypeAnswered;                // a terminal type came, or the caller refused to send one
    char Type[TerminalTypeCapacity];  // as the caller named it, cut to fit; "" when none
    uint32_t Resizes;                 // NAWS subnegotiations taken, the first one included
    uint32_t Types;                   // terminal types taken, the first one included
};

// Where the caller's data bytes go as they are taken out of the stream.
using TelnetData = void (*)(const uint8_t* bytes, int count);

// Starts the conversation: the option requests are queued (TelnetTakeControl). libtelnet's own
// state is allocated here, once, and its subnegotiation buffer grown to its bound, so nothing is
// allocated later by a well-behaved caller. Returns false when libtelnet could not start.
bool StartTelnet(TelnetData data);
void SetTelnetData(TelnetData data);
// Takes in bytes read from the socket: data goes to the TelnetData function, negotiation is
// answered (into the control queue).
void TelnetReceive(const uint8_t* bytes, int count);
// Moves the queued negotiation bytes into out (at most capacity) and returns how many; what does
// not fit stays queued.
int TelnetTakeControl(char* out, int capacity);
// Frames data for the wire: in[0, count) into out with each 0xFF doubled, after the negotiation
// bytes still queued. out must have room for 2 * count plus TelnetControlCapacity; returns the
// length.
int TelnetFrame(const char* in, int count, char* out);
constexpr int TelnetControlCapacity = 512;
const TelnetCaller& TelnetCallerSeen();

// Telnet's commands among a stream's bytes, told a byte at a time and resumable where a read
// ends, in libtelnet's own states, so that what it calls data is exactly what libtelnet hands on
// as data: IAC and a command byte; IAC and a verb (WILL, WONT, DO, DONT) and its option, whatever
// byte that is; IAC IAC (a doubled 0xFF); IAC SB, its option (any byte) and the subnegotiation up
// to its IAC SE, where IAC IAC is a byte of it and IAC and any other command byte ends it and is
// that command. A subnegotiation longer than SubBound ends where the byte past it comes (that
// byte dropped) and what follows is data again. Its readers: the conversation above, ahead of
// libtelnet (with libtelnet's bound), and the key decoder, which drops the commands a telnet
// client sends on a pty (console/keys.h).
struct TelnetScanner {
    uint8_t State;       // where in a command: 0 = between them
    uint8_t Verb;        // the verb of the last Option byte
    uint16_t SubLength;  // bytes of the subnegotiation so far, its option not counted
    uint16_t SubBound;   // the most bytes a subnegotiation holds, its option not counted
};

// What one byte is to the grammar.
enum class TelnetPart : uint8_t {
    Data,       // the stream's own
    Command,    // an IAC that begins a command, or the command byte after it
    Doubled,    // the second byte of IAC IAC: data to a telnet reader, no key on a UTF-8 pty
    Option,     // the option of a verb (TelnetScanner::Verb)
    SubOption,  // the option of a subnegotiation
    SubBody,    // a byte of a subnegotiation after its option, up to the SE that ends it
};

TelnetPart ScanTelnet(TelnetScanner& s, uint8_t byte);

}  // namespace line
