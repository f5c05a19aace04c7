// The key decoder: bytes from the terminal to PC keys. Table-driven and resumable: a sequence
// may arrive split across reads.
#pragma once

#include <cstdint>

#include "console/dialect.h"
#include "line/telnet.h"
#include "run/timing.h"

namespace console {

// What the editor sees for an extended key (arrows, function keys, Alt+key, ...).
constexpr uint8_t ExtendedKey = 0;

struct KeyDecoder {
    Dialect Speaks;
    uint8_t State;     // 0 = ground
    uint32_t Pending;  // UTF-8 code point collected so far
    uint8_t Need;      // UTF-8 continuation bytes still expected
    uint8_t Held[4];   // bytes of an unfinished UTF-8 character, replayed if it proves invalid
    uint8_t HeldCount;
    bool AfterCr;  // the last byte was a CR that gave Enter: an LF or NUL now belongs to it
    // Telnet commands in UTF-8 (IAC, 0xFF, is never part of a character there), from a telnet
    // client on a pty that no telnet server stands in front of: dropped whole. Off where the
    // bytes come out of a telnet conversation already, whose 0xFF is the caller's own.
    bool DropsTelnet;
    line::TelnetScanner Commands;  // where in a telnet command, when they are dropped
};

// Clears d for dialect; telnet commands are dropped (DropsTelnet) unless told otherwise.
void ResetDecoder(KeyDecoder& d, Dialect dialect, bool dropsTelnet = true);
// Feeds one byte; writes 0 to 4 keys to out and returns how many. CR and LF are both Enter
// (13); the LF of CR LF and the NUL of CR NUL are dropped, even when they come in a later read.
int FeedByte(KeyDecoder& d, uint8_t byte, uint8_t* out);
// True while an ESC waits for the rest of a sequence: wait at most run::EscapeWaitMs for more. A
// UTF-8 character cut short is not waited for this way: it waits for its next byte.
bool DecoderWaiting(const KeyDecoder& d);
// No further byte came in time: finishes what is pending (a lone ESC gives 27). Returns count.
int DecoderTimeout(KeyDecoder& d, uint8_t* out);

}  // namespace console
