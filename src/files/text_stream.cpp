#include "files/text_stream.h"

#include <charconv>
#include <cstring>

#include "files/disk.h"
#include "run/stop.h"

namespace files {

namespace {

constexpr uint8_t Blank = 0x20;
constexpr uint8_t LineEnd[] = {0x0D, 0x0A};

// A stream that lacks a routine behaves as if the routine did nothing and succeeded.
uint16_t Run(StreamRoutine routine, TextStream& s) { return routine ? routine(s) : 0; }

// Runs a routine and stores its failure; returns true when it succeeded.
bool RunStored(StreamRoutine routine, TextStream& s) {
    uint16_t code = Run(routine, s);
    run::SetIoStatus(code);
    return code == 0;
}

// Writing: the buffer is handed over before the file is closed, whatever the hand-over gives.
// With `store` false the results are dropped, so IoStatus is left exactly as it was.
void CloseFile(TextStream& s, bool store) {
    if (s.Mode == StreamMode::Writing) {
        uint16_t code = Run(s.BufferRoutine, s);
        if (store) run::SetIoStatus(code);
    }
    uint16_t code = Run(s.CloseRoutine, s);
    if (store) run::SetIoStatus(code);
    s.Mode = StreamMode::Closed;
}

void OpenAs(TextStream& s, StreamMode mode) {
    if (s.Mode == StreamMode::Unbound) {
        run::SetIoStatus(StreamNotBound);
        return;
    }
    if (s.Mode == StreamMode::Reading || s.Mode == StreamMode::Writing) CloseStream(s);
    s.Mode = mode;
    s.Position = 0;
    s.End = 0;
    if (!RunStored(s.OpenRoutine, s)) s.Mode = StreamMode::Closed;
}

// The first two steps of every put: true when bytes may go into the buffer.
bool MayPut(TextStream& s) {
    if (run::IoStatus() != 0) return false;
    if (s.Mode != StreamMode::Writing) {
        run::SetIoStatus(NotOpenForWriting);
        return false;
    }
    return true;
}

// Buffer[0, Position) waits for the file; a full buffer is handed over at once. A failed hand-over
// ends the put, so nothing reaches the file after the failure.
bool HandOver(TextStream& s) {
    if (!RunStored(s.BufferRoutine, s)) return false;
    s.Position = 0;  // taken, even by a stream without a routine
    return true;
}

bool PutByte(TextStream& s, uint8_t b) {
    s.Buffer[s.Position++] = b;
    if (s.Position < BufferSize) return true;
    return HandOver(s);
}

// PutByte on each byte in turn, a buffer's room at a time.
bool PutBytes(TextStream& s, const uint8_t* chars, int length) {
    while (length > 0) {
        int room = BufferSize - s.Position;
        int n = length < room ? length : room;
        memcpy(s.Buffer + s.Position, chars, static_cast<size_t>(n));
        s.Position = static_cast<uint16_t>(s.Position + n);
        chars += n;
        length -= n;
        if (s.Position == BufferSize && !HandOver(s)) return false;
    }
    return true;
}

// Blanks before an item of `length` bytes; a width at or below the length adds none.
bool PutLeadingBlanks(TextStream& s, int16_t width, int length) {
    for (int n = width - length; n > 0; --n)
        if (!PutByte(s, Blank)) return false;
    return true;
}

void PutItem(TextStream& s, const uint8_t* chars, int length, int16_t width) {
    if (length < 0) length = 0;
    if (!MayPut(s)) return;
    if (PutLeadingBlanks(s, width, length)) PutBytes(s, chars, length);
}

int TextLength(const char* text) {
    int n = 0;
    if (text)
        while (text[n] != '\0') ++n;
    return n;
}

}  // namespace

void BindName(TextStream& s, const uint8_t* name, int length) {
    // A file still open is closed, but binding never fails: the close's result is dropped.
    if (s.Mode == StreamMode::Reading || s.Mode == StreamMode::Writing) CloseFile(s, false);
    s.Mode = StreamMode::Closed;
    s.Fd = 0;
    s.Position = 0;
    s.End = 0;
    s.OpenRoutine = DiskOpenRoutine;
    s.BufferRoutine = nullptr;
    s.FlushRoutine = nullptr;
    s.CloseRoutine = nullptr;
    int n = 0;
    if (name)
        while (n < length && n < NameCapacity && name[n] != 0) {
            s.Name.Chars[n] = name[n];
            ++n;
        }
    s.Name.Length = static_cast<uint8_t>(n);
}

void BindName(TextStream& s, const char* name) {
    // The cut at NameCapacity also bounds the scan, so a long text is never read past it.
    int n = 0;
    if (name)
        while (n < NameCapacity && name[n] != '\0') ++n;
    BindName(s, reinterpret_cast<const uint8_t*>(name), n);
}

void OpenForReading(TextStream& s) { OpenAs(s, StreamMode::Reading); }

void CreateForWriting(TextStream& s) { OpenAs(s, StreamMode::Writing); }

void CloseStream(TextStream& s) {
    if (s.Mode != StreamMode::Reading && s.Mode != StreamMode::Writing) {
        run::SetIoStatus(StreamNotOpen);
        return;
    }
    CloseFile(s, true);
}

int PeekByteSlow(TextStream& s) {
    if (run::IoStatus() != 0) return -1;
    if (s.Mode != StreamMode::Reading) {
        run::SetIoStatus(NotOpenForReading);
        return -1;
    }
    if (s.Position >= s.End) {
        RunStored(s.BufferRoutine, s);
        if (s.Position >= s.End) return -1;
    }
    return s.Buffer[s.Position];
}

int ReadWaiting(TextStream& s, uint8_t* out, int capacity) {
    if (run::IoStatus() != 0) return 0;
    if (s.Mode != StreamMode::Reading) {
        run::SetIoStatus(NotOpenForReading);
        return 0;
    }
    int n = s.End - s.Position;
    if (n > capacity) n = capacity;
    if (n <= 0) return 0;
    const uint8_t* from = s.Buffer + s.Position;
    const void* mark = memchr(from, CtrlZ, static_cast<size_t>(n));
    if (mark) n = static_cast<int>(static_cast<const uint8_t*>(mark) - from);
    memcpy(out, from, static_cast<size_t>(n));
    s.Position = static_cast<uint16_t>(s.Position + n);
    return n;
}

void WriteChar(TextStream& s, uint8_t c, int16_t width) {
    if (width > 1) {
        PutItem(s, &c, 1, width);
        return;
    }
    if (MayPut(s)) PutByte(s, c);  // no blanks before a single byte at width 0 or 1
}

void WriteText(TextStream& s, const uint8_t* chars, int length, int16_t width) {
    PutItem(s, chars, length, width);
}

void WriteText(TextStream& s, const char* text, int16_t width) {
    PutItem(s, reinterpret_cast<const uint8_t*>(text), TextLength(text), width);
}

// A minus sign for a negative value, then the digits of its magnitude, the most negative value's
// too; no plus sign, no leading zeros.
void WriteNumber(TextStream& s, int32_t value, int16_t width) {
    char text[11];
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    PutItem(s, reinterpret_cast<const uint8_t*>(text), static_cast<int>(end - text), width);
}

void EndLine(TextStream& s) {
    if (!MayPut(s)) return;
    // A device stream hands its line over here; not after a failed put, which has set IoStatus.
    if (PutBytes(s, LineEnd, 2) && s.FlushRoutine) RunStored(s.FlushRoutine, s);
}

void EndReadWrite(TextStream& s) {
    if (s.FlushRoutine && run::IoStatus() == 0) RunStored(s.FlushRoutine, s);
}

}  // namespace files
