// The telnet conversation on a caller's socket, fed anything a caller may send, cut anywhere: no
// crash, no byte of a command ever comes out as data, the caller's size and type stay in range,
// the answers queued stay bounded, and framing doubles every 0xFF and nothing else.
//
// The first byte picks where the input is cut (every byte alone, or blocks of its value); the
// rest is the caller's bytes.
#include "line/telnet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "line/telnet_test_helper.h"

namespace {

constexpr size_t DataCapacity = 1 << 16;
uint8_t Data[DataCapacity];
size_t DataLength;

void TakeData(const uint8_t* bytes, int count) {
    FUZZ_CHECK(count > 0, "empty data");
    for (int i = 0; i < count && DataLength < DataCapacity; ++i) Data[DataLength++] = bytes[i];
}

// How many data bytes the caller's bytes hold at most, with every telnet command taken out as
// RFC 854 reads them: IAC and a command byte, IAC and a verb and its option, IAC SB, the option
// and all up to IAC SE; libtelnet may take out more (a subnegotiation past its bound is dropped
// whole), never less. A byte after IAC in a subnegotiation that is neither SE nor IAC breaks the
// protocol: libtelnet's recovery from that is its own, and such input has no bound here.
size_t DataBound(const uint8_t* in, size_t n) {
    enum { Ground, Iac, Option, SbOption, Sb, SbIac } state = Ground;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = in[i];
        switch (state) {
            case Ground:
                if (b == 0xFF)
                    state = Iac;
                else
                    ++out;
                break;
            case SbIac:
                if (b == 0xF0 || b == 0xFF) {
                    state = b == 0xF0 ? Ground : Sb;
                    break;
                }
                return static_cast<size_t>(-1);
            case Iac:
                if (b == 0xFF) ++out;
                state = b >= 0xFB && b != 0xFF ? Option : b == 0xFA ? SbOption : Ground;
                break;
            case Option:
                state = Ground;
                break;
            case SbOption:
                state = Sb;
                break;
            case Sb:
                if (b == 0xFF) state = SbIac;
                break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    line::EndTelnetForTests();
    DataLength = 0;
    FUZZ_CHECK(line::StartTelnet(TakeData), "libtelnet did not start");
    size_t block = input[0] ? input[0] : 1;
    const uint8_t* bytes = input + 1;
    size_t n = size - 1;
    for (size_t at = 0; at < n; at += block)
        line::TelnetReceive(bytes + at, static_cast<int>(block < n - at ? block : n - at));

    FUZZ_CHECK(DataLength <= DataBound(bytes, n), "%zu data bytes from %zu", DataLength, n);
    if (!memchr(bytes, 0xFF, n))
        FUZZ_CHECK(DataLength == n && memcmp(Data, bytes, n) == 0, "plain bytes changed");

    const line::TelnetCaller& c = line::TelnetCallerSeen();
    FUZZ_CHECK(c.Cols >= 0 && c.Cols <= 65535 && c.Rows >= 0 && c.Rows <= 65535, "size %dx%d",
               c.Cols, c.Rows);
    FUZZ_CHECK(memchr(c.Type, 0, sizeof c.Type) != nullptr, "type not ended");
    for (const char* p = c.Type; *p; ++p) FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z'), "type in capitals");

    // The answers: commands only, and never more than the queue holds.
    static char control[line::TelnetControlCapacity + 1];
    int queued = line::TelnetTakeControl(control, sizeof control);
    FUZZ_CHECK(queued <= line::TelnetControlCapacity, "%d answer bytes", queued);
    FUZZ_CHECK(queued == 0 || static_cast<uint8_t>(control[0]) == 0xFF, "answers start with data");

    // Framing: 0xFF doubled, nothing else touched.
    static char framed[2 * DataCapacity + line::TelnetControlCapacity];
    int m = n < DataCapacity ? static_cast<int>(n) : static_cast<int>(DataCapacity);
    int length = line::TelnetFrame(reinterpret_cast<const char*>(bytes), m, framed);
    int j = 0;
    for (int i = 0; i < m; ++i) {
        FUZZ_CHECK(j < length && framed[j] == static_cast<char>(bytes[i]), "byte %d framed wrong",
                   i);
        ++j;
        if (bytes[i] == 0xFF) {
            FUZZ_CHECK(j < length && static_cast<uint8_t>(framed[j]) == 0xFF, "0xFF not doubled");
            ++j;
        }
    }
    FUZZ_CHECK(j == length, "framed %d bytes, expected %d", length, j);
    return 0;
}
