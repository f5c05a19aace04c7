// The one telnet command scanner against libtelnet itself, on any stream: a bare libtelnet of the
// target's own takes the bytes one at a time beside the scanner, and at every byte the two must
// agree on what it is: the bytes the scanner calls data (a doubled 0xFF as one 0xFF) are exactly
// the data libtelnet hands on, byte for byte, and every other byte gives no data.
//
// libtelnet is given the stream as the conversation gives it: with the option of each
// subnegotiation libtelnet would act on of its own (COMPRESS2, ZMP, ENVIRON, NEW-ENVIRON, MSSP)
// turned into one it only reports, by the scanner's word. After COMPRESS2 libtelnet inflates what
// follows, and an ENVIRON it cannot parse that ends in IAC and a command drops that command; so a
// subnegotiation the scanner missed shows as libtelnet inflating, or out of step from there on.
// The scanner's bound is libtelnet's own, as the conversation uses it.
#include <cstddef>  // libtelnet.h uses size_t without its header
#include <cstdint>

#include <libtelnet.h>

#include "check.h"
#include "line/telnet.h"

namespace {

constexpr uint16_t LibtelnetBound = 16384;           // the most its subnegotiation buffer holds
constexpr uint8_t ActedOn[] = {86, 93, 36, 39, 70};  // COMPRESS2, ZMP, ENVIRON, NEW-ENVIRON, MSSP
constexpr uint8_t OnlyReported = 254;                // no option libtelnet knows

const telnet_telopt_t NoOptions[] = {{-1, 0, 0}};

// What libtelnet handed on while one byte was taken in.
struct Seen {
    uint8_t Data[4];
    int DataLength;
    bool Inflates;
};
Seen Now;

void OnEvent(telnet_t*, telnet_event_t* ev, void*) {
    if (ev->type == TELNET_EV_DATA) {
        for (size_t i = 0; i < ev->data.size; ++i) {
            FUZZ_CHECK(Now.DataLength < 4, "libtelnet gave %zu data bytes for one", ev->data.size);
            Now.Data[Now.DataLength++] = static_cast<uint8_t>(ev->data.buffer[i]);
        }
    } else if (ev->type == TELNET_EV_COMPRESS && ev->compress.state) {
        Now.Inflates = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    telnet_t* bare = telnet_init(NoOptions, OnEvent, 0, nullptr);
    FUZZ_CHECK(bare != nullptr, "libtelnet did not start");
    line::TelnetScanner scan{};
    scan.SubBound = LibtelnetBound;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = input[i];
        line::TelnetPart part = line::ScanTelnet(scan, byte);
        char given = static_cast<char>(byte);
        if (part == line::TelnetPart::SubOption)
            for (uint8_t option : ActedOn)
                if (byte == option) given = static_cast<char>(OnlyReported);
        Now = Seen{};
        telnet_recv(bare, &given, 1);

        FUZZ_CHECK(!Now.Inflates, "byte %zu: libtelnet inflates", i);
        if (part == line::TelnetPart::Data || part == line::TelnetPart::Doubled) {
            FUZZ_CHECK(Now.DataLength == 1 && Now.Data[0] == byte,
                       "byte %zu (%02x): the scanner's data, libtelnet gave %d bytes", i, byte,
                       Now.DataLength);
        } else {
            FUZZ_CHECK(Now.DataLength == 0,
                       "byte %zu (%02x): part %d to the scanner, data %02x to libtelnet", i, byte,
                       static_cast<int>(part), Now.Data[0]);
        }
    }
    telnet_free(bare);
    return 0;
}
