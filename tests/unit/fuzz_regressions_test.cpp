// Faults the fuzz targets (fuzz/) found, each kept as the smallest case that shows it.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdint>
#include <string>

#include "console/glyphs.h"
#include "console/screen.h"
#include "console/renderer.h"

namespace {

// renderer_vs_emulator: a row that must be painted whole (after a clear or a scroll) and does not
// fit in one update's buffer was started again from its first cell by every update, so a short
// buffer never brought the terminal up to date.
TEST(FuzzRegressions, ShortUpdatesFinishARowTooLongForOne) {
    constexpr int Capacity = 700;
    constexpr uint8_t Attrs[] = {0x1E, 0x4F};  // yellow on blue, white on red
    console::ResetScreen();
    console::ResetRenderer({80, 25, console::Dialect::Utf8, true});
    // A colour change at every cell: the row takes some 36 bytes a cell, far beyond the buffer.
    for (int c = 0; c < console::Width; ++c) {
        console::SetTextAttribute(Attrs[c % 2]);
        console::DrawChar(static_cast<uint8_t>('A' + c % 26));
    }

    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    std::string out(Capacity, '\0');
    int updates = 0;
    for (int n; (n = console::RenderUpdate(out.data(), Capacity)) > 0 && updates < 1000; ++updates)
        vterm_input_write(vt, out.data(), static_cast<size_t>(n));
    EXPECT_LT(updates, 1000) << "the updates never finish";

    constexpr uint32_t Foreground[] = {0xFFFF55, 0xFFFFFF};
    for (int c = 0; c < console::Width; ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{0, c}, &cell);
        uint32_t fg = uint32_t(cell.fg.rgb.red) << 16 | uint32_t(cell.fg.rgb.green) << 8 |
                      cell.fg.rgb.blue;
        EXPECT_EQ(console::GlyphOf(static_cast<uint8_t>('A' + c % 26)), cell.chars[0])
            << "column " << c + 1;
        EXPECT_TRUE(VTERM_COLOR_IS_RGB(&cell.fg) && fg == Foreground[c % 2]) << "column " << c + 1;
    }
    vterm_free(vt);
}

}  // namespace
