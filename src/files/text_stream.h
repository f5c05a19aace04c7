// TextStream: one text channel (keyboard, screen or disk file) with a 128-byte buffer inside it,
// and the read and write operations that every kind of stream shares. Every operation leaves its
// outcome in run::IoStatus; while that is non-zero, taking and putting do nothing.
// May not return: each operation runs its stream's routines, and those may end the run (a screen
// drawing that meets a Ctrl-Break, a keyboard refill whose line is gone, a disk call cut short by
// a stop request; run/stop.h).
#pragma once

#include <cstdint>

#include "files/short_string.h"
#include "run/stop.h"

namespace files {

constexpr int BufferSize = 128;
constexpr int NameCapacity = 79;
constexpr uint8_t CtrlZ = 0x1A;

enum : uint16_t {
    WriteIncomplete = 101,    // the file took fewer bytes than it was handed (disk full)
    StreamNotBound = 102,     // open or create on an Unbound stream
    StreamNotOpen = 103,      // close on a Closed or Unbound stream
    NotOpenForReading = 104,  // taking from a stream that is not Reading
    NotOpenForWriting = 105,  // putting into a stream that is not Writing
};

// A zeroed stream is Unbound.
enum class StreamMode : uint8_t { Unbound = 0, Closed, Reading, Writing };

struct TextStream;
// Each routine returns 0 or an error number; callers store a non-zero result in IoStatus.
using StreamRoutine = uint16_t (*)(TextStream&);

struct TextStream {
    StreamMode Mode;
    int Fd;
    // Reading: Buffer[Position, End) is not yet taken. Writing: Buffer[0, Position) is waiting
    // to be handed to the file or device.
    uint16_t Position;
    uint16_t End;
    uint8_t Buffer[BufferSize];
    ShortString<NameCapacity> Name;
    StreamRoutine OpenRoutine;    // installed by binding
    StreamRoutine BufferRoutine;  // installed by opening: refill (Reading) or hand over (Writing)
    StreamRoutine FlushRoutine;   // installed by opening, or null; if set, runs per operation
    StreamRoutine CloseRoutine;   // installed by opening
};

// Binding: mode Closed, the disk-file open routine, the first 79 bytes of `name` up to a NUL.
// Touches no file; a file the stream still has open is closed first (written out when Writing).
void BindName(TextStream& s, const uint8_t* name, int length);
void BindName(TextStream& s, const char* name);
template <int N>
void BindName(TextStream& s, const ShortString<N>& name) {
    BindName(s, name.Chars, name.Length);
}

void OpenForReading(TextStream& s);
void CreateForWriting(TextStream& s);
void CloseStream(TextStream& s);

// Taking bytes.
// The next byte without taking it, refilling the buffer when it is used up; -1 when nothing can
// be taken (IoStatus set, not Reading (sets 104), or the refill brought nothing).
int PeekByteSlow(TextStream& s);
inline int PeekByte(TextStream& s) {
    // The common case, a byte waiting in the buffer, takes no call: an advert is read this way,
    // byte by byte.
    if (s.Position < s.End && s.Mode == StreamMode::Reading && run::IoStatus() == 0)
        return s.Buffer[s.Position];
    return PeekByteSlow(s);
}
// Moves past the byte PeekByte just returned.
inline void SkipByte(TextStream& s) { ++s.Position; }
// True at the physical end, before a Ctrl-Z, or on failure.
inline bool AtEnd(TextStream& s) {
    int b = PeekByte(s);
    return b < 0 || b == CtrlZ;
}
// Ctrl-Z when nothing can be taken.
inline uint8_t ReadChar(TextStream& s) {
    int b = PeekByte(s);
    if (b < 0) return CtrlZ;
    SkipByte(s);
    return static_cast<uint8_t>(b);
}

// Takes the bytes already in the buffer before the next Ctrl-Z, at most `capacity` of them, into
// `out`, as ReadChar would take them one by one while AtEnd answers false; refills nothing.
// Returns how many; 0 when the buffer is used up (AtEnd refills it) or stands at a Ctrl-Z, and
// on failure (IoStatus set, or not Reading: sets 104).
int ReadWaiting(TextStream& s, uint8_t* out, int capacity);

// Putting bytes. A width above the item's length puts (width - length) blanks first.
void WriteChar(TextStream& s, uint8_t c, int16_t width = 0);
void WriteText(TextStream& s, const uint8_t* chars, int length, int16_t width = 0);
void WriteText(TextStream& s, const char* text, int16_t width = 0);
template <int N>
void WriteText(TextStream& s, const ShortString<N>& text, int16_t width = 0) {
    WriteText(s, text.Chars, text.Length, width);
}
void WriteNumber(TextStream& s, int32_t value, int16_t width = 0);
void EndLine(TextStream& s);
void EndReadWrite(TextStream& s);

}  // namespace files
