#include "support/vterm_screen.h"

#include <vterm.h>

#include "support/palette.h"
#include "support/utf8.h"

namespace support {

namespace {

// The PC colour an emulator colour stands for, or -1 for a default colour or one outside the
// palette; `came` tells how it was sent.
int PcColour(const VTermColor& c, Came& came) {
    came = Came::Default;
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        came = c.indexed.idx < 16 ? Came::Sixteen : Came::Xterm256;
        return PcOfIndex(c.indexed.idx);
    }
    came = Came::Rgb;
    return PcOfRgb(uint32_t{c.rgb.red} << 16 | uint32_t{c.rgb.green} << 8 | c.rgb.blue);
}

}  // namespace

// libvterm's callbacks, as friends of Emulator.
struct EmulatorCallbacks {
    static int TermProp(VTermProp prop, VTermValue* val, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE)
            static_cast<Emulator*>(user)->cursorVisible_ = val->boolean;
        return 1;
    }
    static int Bell(void* user) {
        ++static_cast<Emulator*>(user)->bells_;
        return 1;
    }
};

namespace {
const VTermScreenCallbacks ScreenCallbacks = {
    nullptr, nullptr, nullptr, &EmulatorCallbacks::TermProp, &EmulatorCallbacks::Bell,
    nullptr, nullptr, nullptr,
};
}  // namespace

std::string Cell::Glyph() const {
    return Utf8(CodePoint);
}

Emulator::Emulator(int cols, int rows, bool utf8, bool altScreen)
    : cols_(cols), rows_(rows), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &ScreenCallbacks, this);
    if (altScreen) vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() {
    vterm_free(vt_);
}

void Emulator::OnOutput(void (*write)(const char* bytes, size_t n, void* user), void* user) {
    vterm_output_set_callback(vt_, write, user);
}

void Emulator::Feed(const char* bytes, size_t n) {
    vterm_input_write(vt_, bytes, n);
}

void Emulator::Resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
}

void Emulator::Reset() {
    cursorVisible_ = true;
    bells_ = 0;
    vterm_screen_reset(screen_, 1);
}

Cell Emulator::At(int col, int row) const {
    Cell out;
    if (col < 1 || col > cols_ || row < 1 || row > rows_) return out;
    VTermScreenCell c;
    if (!vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c)) return out;
    out.Empty = c.chars[0] == 0;
    out.CodePoint = out.Empty ? ' ' : c.chars[0];
    out.Combined = !out.Empty && c.chars[1] != 0;
    out.Width = c.width;
    out.Fg = PcColour(c.fg, out.FgCame);
    out.Bg = PcColour(c.bg, out.BgCame);
    out.DefaultBg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    out.Blink = c.attrs.blink;
    out.Bold = c.attrs.bold;
    if (boldIsBright_ && out.Bold && out.Fg >= 0 && out.Fg < 8) out.Fg += 8;
    out.OtherAttrs =
        c.attrs.underline || c.attrs.italic || c.attrs.reverse || c.attrs.strike || c.attrs.font;
    // libvterm keeps only the pen's colours in an erased cell, and nothing is written there.
    if (eraseToDefault_ && out.Empty) {
        out.Fg = out.Bg = -1;
        out.FgCame = out.BgCame = Came::Default;
        out.DefaultBg = true;
    }
    return out;
}

uint32_t Emulator::CodePointAt(int col, int row) const {
    if (col < 1 || col > cols_ || row < 1 || row > rows_) return ' ';
    VTermScreenCell c;
    if (!vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c)) return ' ';
    return c.chars[0] ? c.chars[0] : ' ';
}

std::string Emulator::Text(int col, int row, int length) const {
    std::string out;
    for (int i = 0; i < length; ++i) out += Utf8(CodePointAt(col + i, row));
    return out;
}

std::string Emulator::Row(int row) const {
    std::u32string cps;
    for (int c = 1; c <= cols_; ++c) cps += CodePointAt(c, row);
    while (!cps.empty() && cps.back() == U' ') cps.pop_back();
    std::string out;
    for (char32_t cp : cps) out += Utf8(cp);
    return out;
}

bool Emulator::HasText(int col, int row, std::string_view text) const {
    std::u32string want = DecodeUtf8(text);
    if (row < 1 || row > rows_ || col < 1 || col + static_cast<int>(want.size()) - 1 > cols_)
        return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (CodePointAt(col + static_cast<int>(i), row) != want[i]) return false;
    return true;
}

std::pair<int, int> Emulator::Find(std::string_view text) const {
    std::u32string want = DecodeUtf8(text);
    for (int r = 1; r <= rows_; ++r) {
        std::u32string line;
        for (int c = 1; c <= cols_; ++c) line += CodePointAt(c, r);
        size_t at = line.find(want);
        if (at != std::u32string::npos) return {static_cast<int>(at) + 1, r};
    }
    return {0, 0};
}

std::pair<int, int> Emulator::Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.col + 1, pos.row + 1};
}

bool Emulator::PenIsDefault() const {
    VTermState* state = vterm_obtain_state(vt_);
    VTermValue v;
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
    bool fg = VTERM_COLOR_IS_DEFAULT_FG(&v.color);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
    bool bg = VTERM_COLOR_IS_DEFAULT_BG(&v.color);
    vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
    bool blink = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
    bool bold = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
    bool reverse = v.boolean;
    return fg && bg && !blink && !bold && !reverse;
}

}  // namespace support
