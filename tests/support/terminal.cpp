/*
 * Turns text and cursor waits into conditions read again from the screen, and prints that screen
 * for failure messages.
 */
#include "support/terminal.h"

#include <cstdio>
#include <sstream>

namespace support {

bool Terminal::WaitText(int col, int row, std::string_view text, Millis wait) {
    return WaitUntil([&] { return HasText(col, row, text); }, wait);
}

bool Terminal::WaitCursor(int col, int row, Millis wait) {
    return WaitUntil([&] { return Cursor() == std::make_pair(col, row); }, wait);
}

std::string Terminal::Dump() const {
    std::ostringstream out;
    auto [cc, cr] = Cursor();
    out << "screen " << Cols() << "x" << Rows() << ", cursor at col " << cc << " row " << cr << ", "
        << BytesReceived() << " bytes received\n";
    // Rows count from 1, as Row takes them; the two-digit padding keeps the left edge straight up
    // to row 99.
    for (int r = 1; r <= Rows(); ++r) {
        char num[16];
        snprintf(num, sizeof num, "%2d|", r);
        out << num << Row(r) << "\n";
    }
    return out.str();
}

}  // namespace support
