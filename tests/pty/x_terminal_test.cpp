// The screens as real X terminals draw them in pixels, on a virtual X display (Xvfb) that keeps
// its screen in a file. In xterm, with TERM=xterm every glyph of the advert must keep the shape it
// has with TERM=xterm-256color; the colours may differ (xterm's sixteen against its 256), so cells
// are compared by shape alone: which of their pixels share a colour. In rxvt-unicode every cell
// of the credits must show its PC background, the blinking line's too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"
#include "support/palette.h"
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

// Whether the process sleeps waiting for an event (in poll, select or epoll, or a read): it has
// nothing left to read or draw.
bool Waiting(pid_t pid) {
    std::string stat = ProcFile(pid, "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S')
        return false;
    std::istringstream call(ProcFile(pid, "syscall"));
    long number = -1;
    call >> number;
    return number == SYS_poll || number == SYS_ppoll || number == SYS_select ||
           number == SYS_pselect6 || number == SYS_epoll_wait || number == SYS_epoll_pwait ||
#ifdef SYS_epoll_pwait2
           number == SYS_epoll_pwait2 ||
#endif
           number == SYS_read;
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
    pid_t ServerPid() const { return server_.Pid(); }
    const std::string& Dir() const { return dir_; }
    std::string Log() const { return support::ReadFile(dir_ + "/xvfb.log"); }
    bool Read(Frame& f) const { return ReadFrame(dir_ + "/screen/Xvfb_screen0", f); }

  private:
    std::string dir_, name_;
    support::Process server_;
};

// A terminal's command line: the font, 80x25 at the top left with no border or scroll bar, its
// own options, and a shell that runs script.
std::vector<std::string> TerminalCommand(const char* tool, std::vector<std::string> own,
                                         const std::string& script) {
    std::vector<std::string> argv = {support::FindTool(tool),
                                     "-fn",
                                     Font,
                                     "-geometry",
                                     "80x25+0+0",
                                     "-b",
                                     "0",
                                     "-bw",
                                     "0",
                                     "+sb"};
    argv.insert(argv.end(), own.begin(), own.end());
    for (const char* arg : {"-e", "/bin/sh", "-c"}) argv.push_back(arg);
    argv.push_back(script);
    return argv;
}

// Waits until the cell at col, row (0-based) is inked and the program, the terminal and the X
// server all wait for input with nothing left to read or draw, on two looks in a row that see the
// same screen; frame then holds it. Xvfb's screen is memory it writes, which tells nobody of a
// change, so the processes' states are the event: they are looked at again whenever a short
// wait on the terminal's end passes, and its end ends the wait at once.
bool AwaitDrawn(const Display& d, pid_t program, pid_t terminal, int col, int row, Frame& frame) {
    constexpr int LookMs = 20;
    int ended = static_cast<int>(syscall(SYS_pidfd_open, terminal, 0));
    if (ended < 0) return false;
    Frame last;
    bool drawn = false;
    auto until = std::chrono::steady_clock::now() + Bound;
    while (!drawn && program > 0 && std::chrono::steady_clock::now() < until) {
        bool quiet = Waiting(program) && Waiting(terminal) && Waiting(d.ServerPid());
        bool read = quiet && d.Read(frame) && frame.Width >= Cols * CellWidth &&
                    frame.Height >= Rows * CellHeight && Inked(frame, col, row);
        drawn = read && frame == last;
        last = read ? std::move(frame) : Frame{};
        pollfd p{ended, POLLIN, 0};
        if (!drawn && poll(&p, 1, LookMs) > 0) break;  // the terminal is gone
    }
    if (drawn) frame = std::move(last);
    close(ended);
    return drawn;
}

// Ends a terminal by its own id.
void EndTerminal(support::Process& terminal) {
    terminal.Signal(SIGTERM);
    int status = 0;
    if (!terminal.Reap(status, 5000)) terminal.End();
}

// The advert drawn by an xterm on the display with the program's TERM term, once it is drawn
// whole: the program waits for the Enter, xterm has drawn all it read, and two looks at the
// screen agree. False, with why, when that does not come.
bool DrawnAdvert(const Display& d, const std::string& term, Frame& frame, std::string& why) {
    std::string work = d.Dir() + "/work-" + term;
    std::filesystem::create_directory(work);
    support::WriteFile(work + "/quivet.add", support::ReadFile(QUIVET_SAMPLE_ADVERT));
    std::string pidFile = work + "/pid";
    support::Launch l;
    l.Argv = TerminalCommand(
        "xterm", {"-u8", "-xrm", "XTerm*renderFont: false"},
        "echo $$ > '" + pidFile + "'; exec env TERM=" + term + " '" + QUIVET_BINARY + "'");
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
    // The frame's corner and the pause prompt's first glyph.
    bool drawn = AwaitDrawn(d, program, xterm.Pid(), 0, 23, frame) && Inked(frame, 0, 0);
    if (!drawn)
        why = "no whole advert with TERM=" + term + " (program " + std::to_string(program) +
              "); xterm: " + support::ReadFile(work + "/xterm.log") + " Xvfb: " + d.Log();
    EndTerminal(xterm);
    if (program > 0) support::WaitEnded(program, 5000);
    return drawn;
}

bool Missing(std::initializer_list<const char*> tools, std::string& why) {
    for (const char* tool : tools)
        if (support::FindTool(tool).empty()) {
            why =
                std::string(tool) + " is not installed (Debian packages xvfb, xterm, rxvt-unicode)";
            return true;
        }
    if (access(FontFile, R_OK) == 0) return false;
    why = "no 9x15 bitmap font (Debian package xfonts-base)";
    return true;
}

TEST(RealXterm, GlyphsKeepTheirShapeWithPlainXterm) {
    std::string missing;
    if (Missing({"Xvfb", "xterm"}, missing)) GTEST_SKIP() << missing;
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

// xterm's colour n of 16-255 (the cube and the grey ramp), which rxvt-unicode shares.
uint32_t XtermRgb(int n) {
    if (n >= 232) return 0x010101u * static_cast<uint32_t>(8 + 10 * (n - 232));
    constexpr uint32_t Levels[6] = {0, 95, 135, 175, 215, 255};
    n -= 16;
    return Levels[n / 36] << 16 | Levels[n / 6 % 6] << 8 | Levels[n % 6];
}

// The credits the program sent a pty of 80x25 with TERM term, shown by rxvt-unicode: a shell in
// it, raw so that nothing is added, hands the bytes on from a named pipe the test writes. Every
// cell must show its PC background: black in the sixteen colours (the credits' own), the nearest
// of the 256 there.
void ExpectPcBackgrounds(const std::string& term) {
    pty::Options o;
    o.Term = term;
    auto s = pty::Begin(support::ReadFile(QUIVET_SAMPLE_ADVERT), o);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    pty::Exit e = pty::CompleteRun(*s, pty::TypedAnswers(pty::SampleApplication()));
    ASSERT_TRUE(e.Exited && e.Code == 0) << s->Dump();

    Display d;
    ASSERT_FALSE(d.Name().empty()) << "Xvfb did not start: " << d.Log();
    std::string fifo = d.Dir() + "/bytes", pidFile = d.Dir() + "/pid";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    support::Launch l;
    l.Argv = TerminalCommand(
        "urxvt", {}, "stty raw -echo; echo $$ > '" + pidFile + "'; exec cat '" + fifo + "'");
    l.Env = {"DISPLAY=" + d.Name(), "PATH=/usr/bin:/bin", "HOME=" + d.Dir(), "LC_ALL=C.UTF-8"};
    l.Cwd = d.Dir();
    l.StderrPath = d.Dir() + "/urxvt.log";
    support::Process urxvt;
    ASSERT_TRUE(urxvt.Start(l));
    ASSERT_TRUE(support::AwaitChangeIn(
        d.Dir(), [&] { return !support::ReadFile(pidFile).empty(); }, Bound))
        << support::ReadFile(d.Dir() + "/urxvt.log");
    auto cat = static_cast<pid_t>(std::stol(support::ReadFile(pidFile)));
    // Opened for reading and writing, the pipe takes the bytes at once and keeps them until cat
    // reads them, whenever it opens its end; kept open, it makes cat wait for more.
    int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string& bytes = s->Raw();
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));

    // Drawn: the credits' first glyph inked.
    Frame frame;
    int creditCol = 0, creditRow = 0;
    for (int r = 1; r <= Rows && !creditRow; ++r)
        for (int c = 1; c <= Cols && !creditRow; ++c)
            if (s->At(c, r).CodePoint != ' ' && !s->At(c, r).Empty) creditCol = c, creditRow = r;
    ASSERT_NE(0, creditRow) << s->Dump();
    bool drawn = AwaitDrawn(d, cat, urxvt.Pid(), creditCol - 1, creditRow - 1, frame);
    close(fd);
    EndTerminal(urxvt);
    ASSERT_TRUE(drawn) << "urxvt did not draw the credits: "
                       << support::ReadFile(d.Dir() + "/urxvt.log") << " cat "
                       << ProcFile(cat, "syscall") << " urxvt " << ProcFile(urxvt.Pid(), "syscall");

    // A blank is its paper alone; a glyph shows some of it.
    int wrong = 0;
    std::string first;
    for (int r = 1; r <= Rows; ++r)
        for (int c = 1; c <= Cols; ++c) {
            pty::Cell cell = s->At(c, r);
            bool sixteen = term.find("256color") == std::string::npos;
            ASSERT_TRUE(cell.Bg == 0 || (cell.Bg > 0 && !sixteen)) << c << "," << r;
            uint32_t paper = sixteen ? 0 : XtermRgb(support::XtermOfPc[cell.Bg]);
            int papers = 0;
            for (int y = 0; y < CellHeight; ++y)
                for (int x = 0; x < CellWidth; ++x)
                    papers += frame.At((c - 1) * CellWidth + x, (r - 1) * CellHeight + y) == paper;
            bool blank = cell.Empty || cell.CodePoint == ' ';
            if (blank ? papers != CellWidth * CellHeight : papers == 0) {
                if (++wrong <= 10)
                    first += " (" + std::to_string(c) + "," + std::to_string(r) + ")";
            }
        }
    EXPECT_EQ(0, wrong) << "cells not on their PC background, the first:" << first;
}

// rxvt shows blink on a colour background as a bright background, and never blinks it.
TEST(RealRxvt, BlinkingCreditsShowTheirPcBackground) {
    std::string missing;
    if (Missing({"Xvfb", "urxvt"}, missing)) GTEST_SKIP() << missing;
    for (const char* term : {"rxvt-unicode", "rxvt-unicode-256color"}) {
        SCOPED_TRACE(term);
        ExpectPcBackgrounds(term);
    }
}

}  // namespace
