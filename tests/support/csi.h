// The control sequences (ESC [ ...) in the bytes a terminal was sent, picked out for the tests
// that look at the bytes themselves rather than at the screen they make.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

struct Csi {
    std::string Parameters;  // the bytes 0x30-0x3F after ESC [: digits, ';', '?', ...
    char Final;              // the byte 0x40-0x7E that ends it
};

// Every whole CSI sequence in bytes, in order; intermediate bytes (0x20-0x2F) are passed over.
std::vector<Csi> CsiSequences(std::string_view bytes);

}  // namespace support
