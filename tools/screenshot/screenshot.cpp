// Pictures of the real program for the README: quivet runs in a pseudo-terminal of 80x25, its
// screen is read through the tests' libvterm screen (support::Emulator), and every cell is drawn
// 8x16 pixels with a PC console font in the PC's sixteen colours, as a VGA text screen shows it.
//
//   quivet_screenshot [--binary PATH] [--advert PATH] [--font PATH] OUTDIR
//
// writes OUTDIR/advert.png (the advert with the pause prompt) and OUTDIR/question.png (the handle
// question with an answer typed). Exit status 0 when both are written; 1 on any failure, and a
// cell the font has no glyph for is one: the picture must show what a terminal shows, never a
// stand-in; 2 for a bad command line; 77 when the font is not installed (so a test can skip).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/palette.h"
#include "support/pty_child.h"
#include "support/vterm_screen.h"

namespace {

constexpr int Cols = 80;
constexpr int Rows = 25;
constexpr int GlyphWidth = 8;
constexpr int GlyphHeight = 16;
constexpr int Width = Cols * GlyphWidth;    // 640
constexpr int Height = Rows * GlyphHeight;  // 400
// The VGA BIOS's text cursor in 16-line cells: scan lines 13 and 14. A terminal draws its cursor
// in a colour of its own, here the default foreground: the colour libvterm keeps in a blank cell
// is never seen, and depends on how the program's updates were cut into writes.
constexpr int CursorFirstLine = 13;
constexpr int CursorLastLine = 14;
constexpr int CursorColour = 7;
// Colours for a cell in the terminal's default colours: the PC's own, light grey on black.
constexpr int DefaultFg = 7;
constexpr int DefaultBg = 0;

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoFont = 77;

constexpr const char* DefaultFont = "/usr/share/consolefonts/default8x16.psf.gz";
constexpr const char* FontPackage = "console-data";
// What the applicant has typed at the handle question when the picture is taken.
constexpr const char* TypedHandle = "Ace of Spades";
constexpr const char* HandlePrompt = "Please Enter Your Handle";
constexpr const char* PausePrompt = "<> PLEASE PRESS ENTER <>";

// Long enough for a loaded machine; the quiet time tells that the program has drawn all it will.
constexpr int WaitMillis = 5000;
constexpr int QuietMillis = 150;

constexpr int MaxFontBytes = 1 << 20;
constexpr int MaxGlyphs = 512;
constexpr int MaxMappings = 8192;

// One code point the font draws, and the glyph that draws it.
struct Mapping {
    uint32_t CodePoint;
    int Glyph;
};

struct State {
    const char* Binary;
    const char* Advert;
    const char* FontPath;
    const char* OutDir;
    unsigned char FontData[MaxFontBytes];
    int FontSize;
    const unsigned char* Glyphs;  // GlyphHeight bytes per glyph, top row first, bit 7 leftmost
    int GlyphBytes;               // bytes from one glyph to the next
    int GlyphCount;
    Mapping Map[MaxMappings];
    int MapCount;
    char Folder[64];
    unsigned char Pixels[Height][Width];  // PC colour numbers
};

State S{};

// ---- The font: PSF1 or PSF2, gzip'd or not, with its Unicode table.

uint32_t Le32(const unsigned char* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void AddMapping(uint32_t cp, int glyph) {
    for (int i = 0; i < S.MapCount; ++i)
        if (S.Map[i].CodePoint == cp) return;  // the first glyph named for a code point draws it
    if (S.MapCount < MaxMappings) S.Map[S.MapCount++] = Mapping{cp, glyph};
}

// A PSF1 table: per glyph, 16-bit code points, 0xFFFE before sequences, 0xFFFF at the end.
bool ReadPsf1Table(const unsigned char* p, const unsigned char* end) {
    for (int glyph = 0; glyph < S.GlyphCount; ++glyph) {
        bool inSequence = false;
        for (;;) {
            if (end - p < 2) return false;
            uint32_t u = p[0] | uint32_t{p[1]} << 8;
            p += 2;
            if (u == 0xFFFF) break;
            if (u == 0xFFFE)
                inSequence = true;
            else if (!inSequence)
                AddMapping(u, glyph);
        }
    }
    return true;
}

// The code point of the UTF-8 sequence at p (advanced past it); 0xFFFFFFFF when malformed.
uint32_t NextUtf8(const unsigned char*& p, const unsigned char* end) {
    unsigned char b = *p++;
    int more = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : -1;
    if (more < 0 || end - p < more) return 0xFFFFFFFF;
    uint32_t cp = more == 0 ? b : b & (0x3F >> more);
    for (int i = 0; i < more; ++i) cp = cp << 6 | (*p++ & 0x3F);
    return cp;
}

// A PSF2 table: per glyph, UTF-8 code points, 0xFE before sequences, 0xFF at the end.
bool ReadPsf2Table(const unsigned char* p, const unsigned char* end) {
    for (int glyph = 0; glyph < S.GlyphCount; ++glyph) {
        bool inSequence = false;
        for (;;) {
            if (p >= end) return false;
            if (*p == 0xFF) {
                ++p;
                break;
            }
            if (*p == 0xFE) {
                ++p;
                inSequence = true;
                continue;
            }
            uint32_t cp = NextUtf8(p, end);
            if (cp == 0xFFFFFFFF) return false;
            if (!inSequence) AddMapping(cp, glyph);
        }
    }
    return true;
}

// Reads the whole font file; false with a message when it is not an 8x16 font with a table.
bool ParseFont() {
    const unsigned char* d = S.FontData;
    const unsigned char* end = d + S.FontSize;
    if (S.FontSize >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        int mode = d[2];
        if (d[3] != GlyphHeight) return false;
        S.GlyphCount = (mode & 1) ? 512 : 256;
        S.GlyphBytes = GlyphHeight;
        S.Glyphs = d + 4;
        int tableAt = 4 + S.GlyphCount * S.GlyphBytes;
        return (mode & 6) && tableAt <= S.FontSize && ReadPsf1Table(d + tableAt, end);
    }
    if (S.FontSize >= 32 && Le32(d) == 0x864AB572) {
        uint32_t header = Le32(d + 8), flags = Le32(d + 12), count = Le32(d + 16);
        uint32_t charSize = Le32(d + 20), height = Le32(d + 24), width = Le32(d + 28);
        if (height != GlyphHeight || width != GlyphWidth || charSize != GlyphHeight) return false;
        if (count == 0 || count > MaxGlyphs || header > uint32_t(S.FontSize)) return false;
        S.GlyphCount = int(count);
        S.GlyphBytes = int(charSize);
        S.Glyphs = d + header;
        uint32_t tableAt = header + count * charSize;
        return (flags & 1) && tableAt <= uint32_t(S.FontSize) && ReadPsf2Table(d + tableAt, end);
    }
    return false;
}

// Loads the font (gzip'd or plain); returns an exit status, 0 when it is usable.
int LoadFont() {
    if (access(S.FontPath, R_OK) != 0) {
        fprintf(stderr, "quivet_screenshot: font %s not found (Debian package %s)\n", S.FontPath,
                FontPackage);
        return ExitNoFont;
    }
    gzFile f = gzopen(S.FontPath, "rb");
    if (!f) return ExitFailed;
    S.FontSize = gzread(f, S.FontData, MaxFontBytes);
    gzclose(f);
    if (S.FontSize <= 0 || S.FontSize == MaxFontBytes || !ParseFont()) {
        fprintf(stderr, "quivet_screenshot: %s is not an 8x16 PSF font with a Unicode table\n",
                S.FontPath);
        return ExitFailed;
    }
    return 0;
}

// The glyph that draws `cp`, or -1 when the font has none.
int GlyphOf(uint32_t cp) {
    for (int i = 0; i < S.MapCount; ++i)
        if (S.Map[i].CodePoint == cp) return S.Map[i].Glyph;
    return -1;
}

// ---- The program in a pseudo-terminal.

support::PtyChild Program;

void AnswerTerminal(const char* bytes, size_t n, void*) {
    Program.Send(std::string_view(bytes, n), WaitMillis);
}

long NowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Feeds what the program sends for up to `millis`; false once it has hung up.
bool Pump(support::Emulator& screen, int millis) {
    std::string bytes;
    if (Program.Read(bytes, millis) < 0) return false;
    screen.Feed(bytes.data(), bytes.size());
    return true;
}

// Waits until `done` holds, then until the program has sent nothing for QuietMillis.
bool WaitScreen(support::Emulator& screen, bool (*done)(const support::Emulator&)) {
    long deadline = NowMillis() + WaitMillis;
    while (!done(screen)) {
        if (NowMillis() > deadline || !Pump(screen, 50)) return false;
    }
    for (;;) {
        pollfd p{Program.Master(), POLLIN, 0};
        if (poll(&p, 1, QuietMillis) <= 0) return done(screen);
        if (NowMillis() > deadline || !Pump(screen, 0)) return false;
    }
}

void Send(const char* keys) {
    AnswerTerminal(keys, strlen(keys), nullptr);
}

bool CopyFile(const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    if (in < 0) return false;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = out >= 0;
    char buf[4096];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, size_t(n)) == n;
    close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok;
}

// Starts the program in a fresh folder that holds the advert as quivet.add.
bool StartProgram() {
    strcpy(S.Folder, "/tmp/quivet-screenshot-XXXXXX");
    if (!mkdtemp(S.Folder)) return false;
    char advert[128];
    snprintf(advert, sizeof advert, "%s/quivet.add", S.Folder);
    if (!CopyFile(S.Advert, advert)) {
        fprintf(stderr, "quivet_screenshot: cannot copy the advert %s\n", S.Advert);
        return false;
    }
    support::PtyLaunch launch;
    launch.Argv = {S.Binary};
    launch.Env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep)) launch.Env.push_back(std::string(keep) + "=" + v);
    launch.Cwd = S.Folder;
    launch.Cols = Cols;
    launch.Rows = Rows;
    return Program.Start(launch);
}

// Ends the program (it is still waiting for the handle's Enter) and removes its folder.
void StopProgram() {
    Program.Signal(SIGTERM);
    int status;
    Program.Reap(status, -1);
    Program.CloseMaster();
    if (S.Folder[0]) {
        char path[128];
        snprintf(path, sizeof path, "%s/quivet.add", S.Folder);
        unlink(path);
        rmdir(S.Folder);
    }
}

// ---- Cells to pixels.

// Draws the screen into Pixels; false, naming each such cell, when one cannot be drawn as the
// terminal shows it.
bool DrawScreen(const support::Emulator& screen) {
    bool ok = true;
    for (int row = 1; row <= Rows; ++row) {
        for (int col = 1; col <= Cols; ++col) {
            support::Cell c = screen.At(col, row);
            int glyph = GlyphOf(c.CodePoint);
            if (glyph < 0) {
                fprintf(stderr,
                        "quivet_screenshot: cell col %d row %d: the font has no glyph for U+%04X\n",
                        col, row, unsigned(c.CodePoint));
                ok = false;
                continue;
            }
            if (c.Combined || c.Width != 1 || c.OtherAttrs || (c.FgCame != support::Came::Default && c.Fg < 0) ||
                (c.BgCame != support::Came::Default && c.Bg < 0)) {
                fprintf(
                    stderr,
                    "quivet_screenshot: cell col %d row %d (U+%04X): combined, wide, underlined,"
                    " reversed or outside the PC colours; not drawn\n",
                    col, row, unsigned(c.CodePoint));
                ok = false;
                continue;
            }
            auto fg = static_cast<unsigned char>(c.Fg < 0 ? DefaultFg : c.Fg);
            auto bg = static_cast<unsigned char>(c.Bg < 0 ? DefaultBg : c.Bg);
            const unsigned char* bits = S.Glyphs + glyph * S.GlyphBytes;
            for (int y = 0; y < GlyphHeight; ++y)
                for (int x = 0; x < GlyphWidth; ++x)
                    S.Pixels[(row - 1) * GlyphHeight + y][(col - 1) * GlyphWidth + x] =
                        (bits[y] & (0x80 >> x)) ? fg : bg;
        }
    }
    if (screen.CursorVisible()) {
        auto [col, row] = screen.Cursor();
        for (int y = CursorFirstLine; y <= CursorLastLine; ++y)
            for (int x = 0; x < GlyphWidth; ++x)
                S.Pixels[(row - 1) * GlyphHeight + y][(col - 1) * GlyphWidth + x] = CursorColour;
    }
    return ok;
}

// ---- PNG: 8-bit indexed colour, the sixteen PC colours as its palette, written by libpng.

bool WritePng(const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", S.OutDir, name);
    FILE* f = fopen(path, "wb");
    png_structp png = f ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)
                        : nullptr;
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = info != nullptr;
    if (ok && setjmp(png_jmpbuf(png))) ok = false;  // libpng's errors come back here
    if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, Width, Height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[16];
        for (int i = 0; i < 16; ++i)
            palette[i] = png_color{static_cast<png_byte>(support::PcRgb[i] >> 16),
                                   static_cast<png_byte>(support::PcRgb[i] >> 8),
                                   static_cast<png_byte>(support::PcRgb[i])};
        png_set_PLTE(png, info, palette, 16);
        png_set_compression_level(png, 9);
        png_write_info(png, info);
        for (int y = 0; y < Height; ++y) png_write_row(png, S.Pixels[y]);
        png_write_end(png, nullptr);
    }
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (f) ok = fclose(f) == 0 && ok;
    if (!ok) fprintf(stderr, "quivet_screenshot: cannot write %s\n", path);
    return ok;
}

// ---- The two screens.

bool AtPause(const support::Emulator& s) {
    return s.HasText(1, 24, PausePrompt) && s.Cursor() == std::make_pair(1, 25);
}

bool HandleAsked(const support::Emulator& s) {
    return s.HasText(1, 1, HandlePrompt) && s.Cursor() == std::make_pair(1, 2);
}

bool HandleTyped(const support::Emulator& s) {
    int typed = int(strlen(TypedHandle));
    return s.HasText(1, 1, HandlePrompt) && s.HasText(1, 2, TypedHandle) &&
           s.Cursor() == std::make_pair(1 + typed, 2);
}

bool Shoot(support::Emulator& screen, bool (*done)(const support::Emulator&), const char* name) {
    if (!WaitScreen(screen, done)) {
        fprintf(stderr, "quivet_screenshot: the screen for %s did not come; it shows:\n", name);
        for (int row = 1; row <= Rows; ++row)
            fprintf(stderr, "%2d|%s\n", row, screen.Row(row).c_str());
        return false;
    }
    return DrawScreen(screen) && WritePng(name);
}

int Run() {
    support::Emulator screen(Cols, Rows);
    screen.OnOutput(AnswerTerminal, nullptr);
    if (!StartProgram()) {
        fprintf(stderr, "quivet_screenshot: cannot start %s\n", S.Binary);
        return ExitFailed;
    }
    bool ok = Shoot(screen, AtPause, "advert.png");
    if (ok) {
        // Typed as an applicant types: once the question is there.
        Send("\r");
        ok = WaitScreen(screen, HandleAsked);
        if (!ok) fprintf(stderr, "quivet_screenshot: the handle question did not come\n");
    }
    if (ok) {
        Send(TypedHandle);
        ok = Shoot(screen, HandleTyped, "question.png");
    }
    StopProgram();
    return ok ? 0 : ExitFailed;
}

int Usage() {
    fprintf(stderr,
            "usage: quivet_screenshot [--binary PATH] [--advert PATH] [--font PATH] OUTDIR\n");
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    S.Binary = QUIVET_BINARY;
    S.Advert = QUIVET_SAMPLE_ADVERT;
    S.FontPath = DefaultFont;
    for (int i = 1; i < argc; ++i) {
        const char** option = !strcmp(argv[i], "--binary")   ? &S.Binary
                              : !strcmp(argv[i], "--advert") ? &S.Advert
                              : !strcmp(argv[i], "--font")   ? &S.FontPath
                                                             : nullptr;
        if (option && i + 1 < argc)
            *option = argv[++i];
        else if (!option && !S.OutDir && argv[i][0] != '-')
            S.OutDir = argv[i];
        else
            return Usage();
    }
    if (!S.OutDir) return Usage();
    signal(SIGPIPE, SIG_IGN);
    int status = LoadFont();
    return status ? status : Run();
}
