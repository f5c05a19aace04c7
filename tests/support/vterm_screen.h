// A terminal screen the tests read: libvterm fed with the bytes a program sent, read back cell
// by cell. Positions are 1-based and given column first, as the program's own MoveCursor takes
// them. Colours come back as PC colour numbers (see palette.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct VTerm;
struct VTermScreen;

namespace support {

// One screen cell as the emulator holds it. Fg and Bg are PC colour numbers (0-15), mapped back
// from the emulator's indexed or 24-bit colours; -1 means the terminal's default colour or a
// colour outside the PC palette.
// How a colour came: the terminal's default, one of its sixteen (SGR 30-37, 90-97, 40-47), an
// entry of xterm's 16-255 (38;5 and 48;5), or 24 bits.
enum class Came : uint8_t { Default, Sixteen, Xterm256, Rgb };

struct Cell {
    uint32_t CodePoint = ' ';  // the first code point; an empty cell reads as a blank
    bool Empty = true;         // nothing was written there (never drawn, or erased)
    bool Combined = false;     // further code points follow the first
    int Width = 1;             // columns the glyph takes
    int Fg = -1;
    int Bg = -1;
    bool DefaultBg = true;  // the background is the terminal's default colour
    Came FgCame = Came::Default;
    Came BgCame = Came::Default;
    bool Blink = false;
    bool Bold = false;
    bool OtherAttrs = false;    // underline, italic, reverse, strike-through or another font
    std::string Glyph() const;  // the first code point in UTF-8
};

class Emulator {
  public:
    // A screen of cols x rows, decoding UTF-8 or taking each byte as a character of its own. With
    // `altScreen`, a program that switches to the alternate screen loses it when it switches back,
    // as on a real terminal.
    Emulator(int cols, int rows, bool utf8 = true, bool altScreen = false);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The terminal's answers to queries go to `write` (e.g. back to the program); by default they
    // are dropped.
    void OnOutput(void (*write)(const char* bytes, size_t n, void* user), void* user);

    // Bytes as the terminal receives them.
    void Feed(const char* bytes, size_t n);
    void Feed(std::string_view bytes) { Feed(bytes.data(), bytes.size()); }
    // A new size; what fits stays.
    void Resize(int cols, int rows);
    // Back to a fresh, empty screen; bells and the cursor's visibility start again.
    void Reset();
    // With on, erased cells read in the terminal's default colours, as on a terminal that does
    // not erase in the current background (no bce; GNU screen by default). libvterm itself does.
    void EraseToDefault(bool on) { eraseToDefault_ = on; }
    // With on, a bold cell in one of the eight low colours reads in its bright one, as a PC or
    // BBS terminal (ANSI-BBS, SyncTERM) shows it; Bold still tells it came as bold.
    void BoldIsBright(bool on) { boldIsBright_ = on; }

    int Cols() const { return cols_; }
    int Rows() const { return rows_; }
    // The cell at (col, row); a blank default cell outside the screen.
    Cell At(int col, int row) const;
    // Only the cell's first code point (a blank when empty or outside the screen): cheaper.
    uint32_t CodePointAt(int col, int row) const;
    std::string Row(int row) const;                        // UTF-8, trailing blanks dropped
    std::string Text(int col, int row, int length) const;  // UTF-8, blanks kept
    // `text` (UTF-8) stands at (col, row), all of it on the screen.
    bool HasText(int col, int row, std::string_view text) const;
    // The first position (col, row) where `text` stands, or {0, 0}.
    std::pair<int, int> Find(std::string_view text) const;
    std::pair<int, int> Cursor() const;  // (col, row)
    bool CursorVisible() const { return cursorVisible_; }
    // The pen the emulator would draw the next glyph with is the terminal's default.
    bool PenIsDefault() const;
    // Bells heard so far.
    int Bells() const { return bells_; }

  private:
    friend struct EmulatorCallbacks;

    int cols_;
    int rows_;
    VTerm* vt_;
    VTermScreen* screen_;
    bool cursorVisible_ = true;
    int bells_ = 0;
    bool eraseToDefault_ = false;
    bool boldIsBright_ = false;
};

}  // namespace support
