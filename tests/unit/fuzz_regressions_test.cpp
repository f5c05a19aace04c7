// Faults the fuzz targets (fuzz/) found, each kept as the smallest case that shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/screen.h"
#include "console/renderer.h"
#include "support/cp437.h"
#include "support/vterm_screen.h"

namespace {

// renderer_vs_emulator: a row that must be painted whole (after a clear or a scroll) and does not
// fit in one update's buffer was started again from its first cell by every update, so a short
// buffer never brought the terminal up to date.
TEST(FuzzRegressions, ShortUpdatesFinishARowTooLongForOne) {
    constexpr int Capacity = 700;
    constexpr uint8_t Attrs[] = {0x1E, 0x4F};  // yellow on blue, white on red
    console::ResetScreen();
    console::ResetRenderer({80, 25, console::Dialect::Utf8, console::Palette::Rgb, true, true});
    // A colour change at every cell: the row takes some 36 bytes a cell, far beyond the buffer.
    for (int c = 0; c < console::Width; ++c) {
        console::SetTextAttribute(Attrs[c % 2]);
        console::DrawChar(static_cast<uint8_t>('A' + c % 26));
    }

    support::Emulator e(80, 25);
    std::string out(Capacity, '\0');
    int updates = 0;
    for (int n; (n = console::RenderUpdate(out.data(), Capacity)) > 0 && updates < 1000; ++updates)
        e.Feed(out.data(), static_cast<size_t>(n));
    EXPECT_LT(updates, 1000) << "the updates never finish";

    constexpr int Foreground[] = {14, 15};  // yellow, white
    for (int c = 1; c <= console::Width; ++c) {
        support::Cell cell = e.At(c, 1);
        EXPECT_EQ(support::Cp437(static_cast<uint8_t>('A' + (c - 1) % 26)), cell.CodePoint)
            << "column " << c;
        EXPECT_TRUE(cell.FgCame == support::Came::Rgb && cell.Fg == Foreground[(c - 1) % 2]) << "column " << c;
    }
}

}  // namespace
