// What the browser test expects, printed as JSON for it (web_screens ADVERT): the PC palette
// (and the PC colour of each ANSI colour number), the prompts, the sample application's typed
// answers and its file, and three whole screens, each cell's glyph and colours: the advert (the
// advert file's code page 437 bytes in white, the pause prompt under it), one question with its
// answer typed, and the credits. All of it is the tests' own knowledge (tests/support,
// tests/pty/form_script), never the program's, nor the page's.
//
// A screen is {"rows": [...], "fg": [...], "bg": [...], "blink": [...], "cursor": [col, row]}:
// 25 rows of 80 glyphs each; per cell a hex digit, the PC colour, or "-" where the cell is blank
// and its foreground shows nothing; blink "1", "0" or "-".
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pty/form_script.h"
#include "support/cp437.h"
#include "support/files.h"
#include "support/palette.h"
#include "support/utf8.h"

namespace {

constexpr int Cols = 80;
constexpr int Rows = 25;
// The question whose screen is compared, and what is typed there.
constexpr int QuestionShown = 11;

struct Screen {
    uint32_t Glyph[Rows][Cols];
    int Fg[Rows][Cols];
    bool Blink[Rows][Cols];
    int CursorCol = 1, CursorRow = 1;

    Screen() {
        for (int r = 0; r < Rows; ++r)
            for (int c = 0; c < Cols; ++c) {
                Glyph[r][c] = ' ';
                Fg[r][c] = -1;
                Blink[r][c] = false;
            }
    }
    void Put(int col, int row, uint32_t glyph, int fg, bool blink) {
        Glyph[row - 1][col - 1] = glyph;
        Fg[row - 1][col - 1] = glyph == ' ' ? -1 : fg;
        Blink[row - 1][col - 1] = blink;
    }
    void Put(const pty::ScreenText& t) {
        int col = t.Col;
        for (char32_t cp : support::DecodeUtf8(t.Text)) Put(col++, t.Row, cp, t.Fg, t.Blink);
    }
};

// The advert as the screen shows it: its bytes up to the first Ctrl-Z, CR to the row's start,
// LF to the next row, every other byte its glyph in white; the pause prompt on row 24 and the
// cursor under it. The sample advert holds no other control byte.
Screen AdvertScreen(const std::string& advert) {
    Screen s;
    int col = 1, row = 1;
    for (unsigned char b : advert) {
        if (b == 0x1A) break;
        if (b == '\r') {
            col = 1;
        } else if (b == '\n') {
            ++row;
        } else {
            s.Put(col++, row, support::Cp437(b), pty::AdvertColour, false);
        }
    }
    s.Put({1, 24, std::string(pty::PausePrompt), pty::AdvertColour, false});
    s.CursorCol = 1;
    s.CursorRow = 25;
    return s;
}

Screen QuestionScreen(int number, const std::string& typed) {
    Screen s;
    s.Put({1, 1, pty::Prompts[number - 1], pty::PromptColour, false});
    s.Put({1, 2, typed, pty::EchoColour, false});
    s.CursorCol = 1 + static_cast<int>(support::DecodeUtf8(typed).size());
    s.CursorRow = 2;
    return s;
}

Screen CreditsScreen() {
    Screen s;
    for (const pty::ScreenText& line : pty::CreditLines()) s.Put(line);
    s.CursorCol = pty::CreditsCursor.first;
    s.CursorRow = pty::CreditsCursor.second;
    return s;
}

// A JSON string of UTF-8 text, or of bytes each taken as the code point of its value.
std::string Quoted(std::string_view text, bool bytes = false) {
    std::string out = "\"";
    for (unsigned char b : text) {
        char escaped[8];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || (bytes && b >= 0x80)) {
            snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

std::string Json(const Screen& s) {
    std::string rows, fg, bg, blink;
    const char* hex = "0123456789abcdef";
    for (int r = 0; r < Rows; ++r) {
        std::string glyphs, f, b, k;
        for (int c = 0; c < Cols; ++c) {
            glyphs += support::Utf8(s.Glyph[r][c]);
            bool blank = s.Fg[r][c] < 0;
            f += blank ? '-' : hex[s.Fg[r][c]];
            b += '0';  // every cell on black
            k += blank ? '-' : s.Blink[r][c] ? '1' : '0';
        }
        const char* comma = r ? ",\n    " : "\n    ";
        rows += comma + Quoted(glyphs);
        fg += comma + Quoted(f);
        bg += comma + Quoted(b);
        blink += comma + Quoted(k);
    }
    return "{\n  \"rows\": [" + rows + "],\n  \"fg\": [" + fg + "],\n  \"bg\": [" + bg +
           "],\n  \"blink\": [" + blink + "],\n  \"cursor\": [" + std::to_string(s.CursorCol) +
           ", " + std::to_string(s.CursorRow) + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: web_screens ADVERT\n");
        return 2;
    }
    std::string advert = support::ReadFile(argv[1]);
    if (advert.empty()) {
        fprintf(stderr, "web_screens: cannot read %s\n", argv[1]);
        return 1;
    }
    pty::Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);

    std::string palette, answers;
    for (int pc = 0; pc < 16; ++pc) {
        char rgb[16];
        snprintf(rgb, sizeof rgb, "#%06x", static_cast<unsigned>(support::PcRgb[pc]));
        palette += (pc ? ", " : "") + Quoted(rgb);
    }
    for (size_t i = 0; i < typed.size(); ++i) answers += (i ? ", " : "") + Quoted(typed[i]);

    std::string pcOfAnsi;
    for (int i = 0; i < 16; ++i)
        pcOfAnsi += (i ? ", " : "") + std::to_string(support::PcOfIndex(i));

    std::string out = "{\n\"palette\": [" + palette + "],\n";
    out += "\"pcOfAnsi\": [" + pcOfAnsi + "],\n";
    out += "\"prompts\": [";
    for (int q = 0; q < pty::QuestionCount; ++q) out += (q ? ", " : "") + Quoted(pty::Prompts[q]);
    out += "],\n\"answers\": [" + answers + "],\n";
    out += "\"handle\": " + Quoted(a.Handle) + ",\n";
    out += "\"file\": " + Quoted(pty::ApplicationFile(a), true) + ",\n";
    out += "\"question\": " + std::to_string(QuestionShown) + ",\n";
    out += "\"advert\": " + Json(AdvertScreen(advert)) + ",\n";
    out += "\"questionScreen\": " + Json(QuestionScreen(QuestionShown, typed[QuestionShown - 1])) +
           ",\n";
    out += "\"credits\": " + Json(CreditsScreen()) + "\n}\n";
    fputs(out.c_str(), stdout);
    return 0;
}
