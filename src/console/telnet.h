// The telnet conversation on a caller's socket, the server's side, through libtelnet. It asks for
// what the screen needs: the server echoes (WILL ECHO), no go-aheads (WILL SGA), the caller's
// window size (DO NAWS) and terminal type (DO TTYPE, then SEND), 8-bit data both ways (WILL and
// DO BINARY); every other option is refused, and no option is asked for twice. What the caller
// sends comes out as data with every command and subnegotiation taken out; what goes to it has
// each 0xFF doubled. Pure framing: the terminal (terminal.h) owns the socket and its writes.
#pragma once

#include <cstdint>

namespace console {

// The caller's terminal as the conversation has told it so far.
struct TelnetCaller {
    int Cols;  // from NAWS; 0 until one came
    int Rows;
    bool SizeAnswered;  // a NAWS came, or the caller refused to send one
    bool TypeAnswered;  // a terminal type came, or the caller refused to send one
    char Type[64];      // the terminal type as the caller named it, cut to fit; "" when none
    uint32_t Resizes;   // NAWS subnegotiations taken, the first one included
    uint32_t Types;     // terminal types taken, the first one included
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

}  // namespace console
