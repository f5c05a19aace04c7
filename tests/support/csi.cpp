#include "support/csi.h"

namespace support {

std::vector<Csi> CsiSequences(std::string_view bytes) {
    std::vector<Csi> found;
    for (size_t at = bytes.find("\x1b["); at != std::string_view::npos;
         at = bytes.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x3F) ++end;
        size_t parameters = end;
        while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x2F) ++end;
        if (end < bytes.size() && bytes[end] >= 0x40 && bytes[end] <= 0x7E)
            found.push_back({std::string(bytes.substr(at + 2, parameters - at - 2)), bytes[end]});
    }
    return found;
}

}  // namespace support
