// The drop file a board writes for a door that runs on the caller's socket, DOOR32.SYS: CR LF
// lines, of which the door reads the comm type (line 1), the socket's descriptor (2), the minutes
// the caller has left (9), the emulation (10) and the node number (11).
#pragma once

#include <cstdint>

namespace door {

enum class Comm : uint8_t { Local = 0, Serial = 1, Telnet = 2 };

struct DropFile {
    Comm Type;
    int Fd;           // the caller's socket, inherited (Telnet)
    int MinutesLeft;  // of the caller's time on the board
    int Emulation;    // 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 the most the caller has
    int Node;
};

// Reads the drop file at path into out. Returns nullptr, or what is wrong with it in words (for a
// notice: "cannot be read: No such file or directory", "line 2 is not a number", ...); out holds
// nothing then. errno's text is the C library's.
const char* ReadDropFile(const char* path, DropFile& out);

}  // namespace door
