// The advert as a real xterm draws it in pixels, on a virtual X display (Xvfb) that keeps its
// screen in a file: with TERM=xterm every glyph must keep the shape it has with
// TERM=xterm-256color. The colours may differ (xterm's sixteen against its 256), so cells are
// compared by shape alone: which of their pixels share a colour.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

// A fixed bitmap font, so that both runs draw from the same glyphs (its bold face is xterm's
// bold).
constexpr const char* Font = "-misc-fixed-medium-r-normal--15-140-75-75-c-90-iso10646-1";
constexpr const char* FontFile = "/usr/share/fonts/X11/misc/9x15.pcf.gz";
constexpr int CellWidth = 9, CellHeight = 15;
constexpr int Cols = 80, Rows = 25;
// Room for the window at the top left; the pointer, which the server draws into its screen, sits
// in the middle, away from it.
constexpr const char* ScreenSize = "1024x768x24";
constexpr auto Bound = std::chrono::seconds(30);  // only to catch a fault

// What the server's screen file shows: 24-bit pixels, row by row.
struct Frame {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;
    uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y * Width + x)]; }
    bool operator==(const Frame&) const = default;
};

uint32_t Card32(const std::string& b, size_t at, bool big) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return big ? u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3)
               : u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0);
}

// An X window dump (XWD, version 7): a header of big-endian words, the colour map, the pixels.
bool ReadFrame(const std::string& path, Frame& f) {
    std::string b = support::ReadFile(path);
    if (b.size() < 100 || Card32(b, 4, true) != 7) return false;
    uint32_t header = Card32(b, 0, true), width = Card32(b, 16, true), height = Card32(b, 20, true);
    bool big = Card32(b, 28, true) != 0;
    uint32_t bitsPerPixel = Card32(b, 44, true), bytesPerLine = Card32(b, 48, true);
    uint32_t colours = Card32(b, 76, true);
    size_t start = header + colours * 12;
    if (bitsPerPixel != 32 || b.size() < start + size_t(bytesPerLine) * height) return false;
    f.Width = static_cast<int>(width);
    f.Height = static_cast<int>(height);
    f.Pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            f.Pixels[y * width + x] = Card32(b, start + y * bytesPerLine + x * 4, big) & 0xFFFFFF;
    return true;
}

// Whether the cell at col, row (0-based) has more than one colour: something is drawn in it.
bool Inked(const Frame& f, int col, int row) {
    uint32_t first = f.At(col * CellWidth, row * CellHeight);
    for (int y = 0; y < CellHeight; ++y)
        for (int x = 0; x < CellWidth; ++x)
            if (f.At(col * CellWidth + x, row * CellHeight + y) != first) return true;
    return false;
}

// Whether the cell has the same shape in both: its pixels fall into the same groups of one
// colour, whatever the colours are.
bool SameShape(const Frame& a, const Frame& b, int col, int row) {
    std::map<uint32_t, uint32_t> ab, ba;
    for (int y = row * CellHeight; y < (row + 1) * CellHeight; ++y)
        for (int x = col * CellWidth; x < (col + 1) * CellWidth; ++x) {
            uint32_t pa = a.At(x, y), pb = b.At(x, y);
            auto [i, newA] = ab.emplace(pa, pb);
            auto [j, newB] = ba.emplace(pb, pa);
            if (i->second != pb || j->second != pa) return false;
        }
    return true;
}

std::string ProcFile(pid_t pid, const char* name) {
    return support::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// Whether the process sleeps waiting for an event (in poll or select): it has nothing left to
// read or draw.
bool Waiting(pid_t pid) {
    std::string stat = ProcFile(pid, "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S')
        return false;
    std::istringstream call(ProcFile(pid, "syscall"));
    long number = -1;
    call >> number;
    return number == SYS_poll || number == SYS_ppoll || number == SYS_select ||
           number == SYS_pselect6;
}

// Xvfb on a display number it picks itself, its screen kept as a file in a folder of its own.
// Ended by its own process id.
class Display {
  public:
    Display() : dir_(support::MakeTempFolder("quivet-x-")) {
        std::filesystem::create_directory(dir_ + "/screen");
        int fds[2];
        if (pipe(fds) != 0) return;
        support::Launch l;
        l.Argv = {
            support::FindTool("Xvfb"), "-displayfd", "3",  "-screen", "0", ScreenSize, "-fbdir",
            dir_ + "/screen",          "-nolisten",  "tcp"};
        l.Env = {"PATH=/usr/bin:/bin"};
        l.Fds = {{3, fds[1]}};
        l.StderrPath = dir_ + "/xvfb.log";
        bool started = server_.Start(l);
        close(fds[1]);
        // The server writes its number once it takes clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + Bound;
        while (started && number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < until && poll(&p, 1, 1000) >= 0) {
            char c[16];
            ssize_t n = p.revents ? read(fds[0], c, sizeof c) : 0;
            if (p.revents && n <= 0) break;
            number.append(c, static_cast<size_t>(n > 0 ? n : 0));
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos)
            name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Display() {
        server_.Signal(SIGTERM);
        int status = 0;
        if (!server_.Reap(status, 5000)) server_.End();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& Name() const { return name_; }  // empty: the server did not start
    const std::string& Dir() const { return dir_; }
    std::string Log() const { return support::ReadFile(dir_ + "/xvfb.log"); }
    bool Read(Frame& f) const { return ReadFrame(dir_ + "/screen/Xvfb_screen0", f); }

  private:
    std::string dir_, name_;
    support::Process server_;
};

// The advert drawn by an xterm on the display with the program's TERM term, once it is drawn
// whole: the program waits for the Enter, xterm has drawn all it read, and two looks at the
// screen agree. False, with why, when that does not come.
bool DrawnAdvert(const Display& d, const std::string& term, Frame& frame, std::string& why) {
    std::string work = d.Dir() + "/work-" + term;
    std::filesystem::create_directory(work);
    support::WriteFile(work + "/quivet.add", support::ReadFile(QUIVET_SAMPLE_ADVERT));
    std::string pidFile = work + "/pid";
    support::Launch l;
    l.Argv = {support::FindTool("xterm"),
              "-fn",
              Font,
              "-geometry",
              "80x25+0+0",
              "-b",
              "0",
              "-bw",
              "0",
              "+sb",
              "-u8",
              "-xrm",
              "XTerm*renderFont: false",
              "-e",
              "/bin/sh",
              "-c",
              "echo $$ > '" + pidFile + "'; exec env TERM=" + term + " '" + QUIVET_BINARY + "'"};
    // No COLORTERM, no STY: nothing but TERM tells the program of the terminal.
    l.Env = {"DISPLAY=" + d.Name(), "PATH=/usr/bin:/bin", "HOME=" + work, "LC_ALL=C.UTF-8"};
    l.Cwd = work;
    l.StderrPath = work + "/xterm.log";
    support::Process xterm;
    if (!xterm.Start(l)) {
        why = "xterm did not start";
        return false;
    }
    pid_t program = -1;
    support::AwaitChangeIn(
        work, [&] { return !support::ReadFile(pidFile).empty(); }, Bound);
    std::string pid = support::ReadFile(pidFile);
    if (!pid.empty()) program = static_cast<pid_t>(std::stol(pid));
    bool drawn = false;
    Frame last;
    auto until = std::chrono::steady_clock::now() + Bound;
    while (program > 0 && !drawn && std::chrono::steady_clock::now() < until) {
        Frame now;
        bool read = d.Read(now) && now.Width >= Cols * CellWidth && now.Height >= Rows * CellHeight;
        // The frame, the box's corner and the pause prompt's first glyph drawn; nothing left
        // to read or draw.
        drawn = read && Inked(now, 0, 0) && Inked(now, 0, 23) && Waiting(program) &&
                Waiting(xterm.Pid()) && now == last;
        last = std::move(now);
        if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    frame = last;
    if (!drawn)
        why = "no whole advert with TERM=" + term + " (program " + std::to_string(program) +
              "); xterm: " + support::ReadFile(work + "/xterm.log") + " Xvfb: " + d.Log();
    xterm.Signal(SIGTERM);
    int status = 0;
    if (!xterm.Reap(status, 5000)) xterm.End();
    if (program > 0) support::WaitEnded(program, 5000);
    return drawn;
}

TEST(RealXterm, GlyphsKeepTheirShapeWithPlainXterm) {
    for (const char* tool : {"Xvfb", "xterm"})
        if (support::FindTool(tool).empty())
            GTEST_SKIP() << tool << " is not installed (Debian packages xvfb, xterm)";
    if (access(FontFile, R_OK) != 0)
        GTEST_SKIP() << "no 9x15 bitmap font (Debian package xfonts-base)";
    Display d;
    ASSERT_FALSE(d.Name().empty()) << "Xvfb did not start: " << d.Log();
    Frame wide, plain;
    std::string why;
    ASSERT_TRUE(DrawnAdvert(d, "xterm-256color", wide, why)) << why;
    ASSERT_TRUE(DrawnAdvert(d, "xterm", plain, why)) << why;
    int differ = 0;
    std::string first;
    for (int row = 0; row < Rows; ++row)
        for (int col = 0; col < Cols; ++col)
            if (!SameShape(wide, plain, col, row) && ++differ <= 10)
                first += " (" + std::to_string(col + 1) + "," + std::to_string(row + 1) + ")";
    EXPECT_EQ(0, differ) << "cells whose glyph differs with TERM=xterm, the first:" << first;
}

}  // namespace
