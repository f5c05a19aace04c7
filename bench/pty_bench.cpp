// Terminal benchmarks: the program in a pseudo-terminal against a baseline run in the same
// process, on the same kind of terminal, read by the same reader (a libvterm screen fed from
// the pty's master side). Times are medians over alternating runs; the figures are ratios.
//
//   advert   a long advert until the pause prompt is on the screen, against cat of the same
//            text in UTF-8; time and bytes, at sizes from 64 KB to 16 MB
//   startup  exec to the pause prompt with a one-line advert, against sh printing it
//   session  bytes sent for a complete run of eighteen answers, against the bytes of the text
//            its screens show; 80x25 and 80x24, typed key by key and pasted answer by answer
//
// Usage: quivet_pty_bench [--smoke] [--size=BYTES] [advert] [startup] [session]
// With none named, all three; --size runs the advert at that one size (for profiling).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pty/harness.h"
#include "pty/many_callers.h"
#include "support/cp437.h"
#include "support/files.h"
#include "support/pty_child.h"
#include "support/utf8.h"
#include "support/vterm_screen.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using pty::PausePrompt;
constexpr int PromptRow = 24;

// ---------------------------------------------------------------------------------------------
// The table every figure goes into.

struct Figure {
    std::string Name, Value, Baseline, Goal;
    int Met;  // 1 met, 0 missed, -1 no goal
    std::string Command;
};
std::vector<Figure> Figures;
std::string Command;  // what reproduces the figures of the bench now running

std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[200];
    snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

void AddFigure(std::string name, std::string value, std::string baseline, std::string goal,
               int met) {
    printf("  %s: %s (baseline %s; goal %s)%s\n", name.c_str(), value.c_str(), baseline.c_str(),
           goal.c_str(), met < 0 ? "" : met ? " met" : " MISSED");
    fflush(stdout);
    Figures.push_back(
        {std::move(name), std::move(value), std::move(baseline), std::move(goal), met, Command});
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// The reader: one pty, its master side fed into a libvterm screen as fast as bytes arrive.

class Terminal {
public:
    Terminal(int cols, int rows) : screen_(cols, rows) {}
    ~Terminal() { End(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Starts argv in `dir`. With `raw` the pty passes output untouched (no CR added before LF),
    // as the program's own raw mode has it; without, the pty starts as a fresh one does.
    bool Start(const std::vector<std::string>& argv, const std::string& dir, bool raw) {
        End();
        screen_.Reset();
        bytes_ = 0;
        seen_ = false;
        tail_.clear();
        held_.clear();
        support::PtyLaunch launch;
        launch.Argv = argv;
        launch.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
        launch.Cwd = dir;
        launch.Cols = screen_.Cols();
        launch.Rows = screen_.Rows();
        launch.Raw = raw;
        return child_.Start(launch);
    }

    // Reads until `done` holds (looked at after every read) or `seconds` have passed. A raw
    // reader does not parse: it only counts the bytes and watches for `mark` in them.
    bool ReadUntil(const std::function<bool()>& done, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        static char buf[1 << 16];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ssize_t n = child_.Read(buf, sizeof buf, left.count() > 0 ? int(left.count()) + 1 : 0);
            if (n <= 0) return done();  // out of time, or the child has gone and all is read
            Take(buf, static_cast<size_t>(n));
            if (done()) return true;
        }
    }

    // Parse: the bytes go through the emulator. Raw: they are only counted and searched for
    // the mark.
    void SetRaw(bool raw) { raw_ = raw; }
    void Watch(std::string_view mark) { mark_ = mark; }
    bool MarkSeen() const { return seen_; }

    bool ShowsPrompt() const { return screen_.HasText(1, PromptRow, PausePrompt); }

    std::string Row(int row) const { return screen_.Row(row); }

    size_t Bytes() const { return bytes_; }

    bool ShowsPromptOrMark() const { return raw_ ? seen_ : ShowsPrompt(); }

    void End() { child_.End(); }

private:
    void Take(const char* bytes, size_t n) {
        bytes_ += n;
        if (!raw_) Parse(bytes, n);
        if (seen_ || mark_.empty()) return;
        // The mark may straddle two reads: the last bytes of the stream are kept in tail_.
        std::string_view chunk(bytes, n);
        size_t keep = mark_.size() - 1;
        std::string joined = tail_ + std::string(chunk.substr(0, keep));
        if (joined.find(mark_) != std::string::npos || chunk.find(mark_) != std::string_view::npos)
            seen_ = true;
        tail_ += chunk.substr(n > keep ? n - keep : 0);
        if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }

    // The emulator is handed whole UTF-8 characters only: a read may end inside one, and a
    // continuation byte at the start of the next write would be taken for a C1 control.
    void Parse(const char* bytes, size_t n) {
        std::string_view in(bytes, n);
        if (!held_.empty()) {
            size_t take = 0;
            while (take < in.size() && (static_cast<uint8_t>(in[take]) & 0xC0) == 0x80 &&
                   held_.size() + take < 4)
                ++take;
            held_.append(in.substr(0, take));
            in.remove_prefix(take);
            if (!in.empty() || held_.size() == 4 || Complete(held_)) {
                screen_.Feed(held_);
                held_.clear();
            }
        }
        size_t cut = in.size();
        // Back over at most three bytes to the start of the last character.
        for (size_t back = 1; back <= 3 && back <= in.size(); ++back) {
            auto b = static_cast<uint8_t>(in[in.size() - back]);
            if ((b & 0xC0) == 0x80) continue;
            if (b >= 0xC0 && !Complete(in.substr(in.size() - back))) cut = in.size() - back;
            break;
        }
        screen_.Feed(in.data(), cut);
        held_.append(in.substr(cut));
    }
    static bool Complete(std::string_view ch) {
        auto lead = static_cast<uint8_t>(ch[0]);
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return ch.size() >= need;
    }

    support::Emulator screen_;
    support::PtyChild child_;
    size_t bytes_ = 0;
    bool raw_ = false;
    std::string mark_;
    bool seen_ = false;
    std::string tail_;
    std::string held_;
};

struct Folder {
    std::string Path = support::MakeTempFolder("quivet-bench-");
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
};

// ---------------------------------------------------------------------------------------------
// Advert throughput.

// What a raw reader watches for: a word of the pause prompt, which the program draws last.
constexpr std::string_view PromptMark = "ENTER";

// Random printable code page 437 text, lines of 0 to 79 glyphs with CR LF, at least `size`
// bytes. Lines stay short of 80 so no terminal's wrapping comes into it. The glyphs are bytes 32
// to 255 except the letters of PromptMark: then the renderer never finds one of those cells
// already showing, so the mark reaches the terminal in one piece, and only from the prompt.
std::string RandomAdvert(size_t size, uint32_t seed) {
    std::vector<char> glyphs;
    for (int b = 32; b < 256; ++b)
        if (PromptMark.find(static_cast<char>(b)) == std::string_view::npos)
            glyphs.push_back(static_cast<char>(b));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> length(0, 79), glyph(0, glyphs.size() - 1);
    std::string out;
    out.reserve(size + 82);
    while (out.size() < size) {
        for (size_t n = length(rng); n > 0; --n) out += glyphs[glyph(rng)];
        out += "\r\n";
    }
    return out;
}

// The same text as a UTF-8 terminal shows it, then the pause prompt on its row, so cat's run
// ends on the screen the program's run ends on.
std::string AsUtf8WithPrompt(const std::string& advert) {
    std::string out;
    out.reserve(advert.size() * 2 + 64);
    for (char c : advert) {
        auto b = static_cast<uint8_t>(c);
        if (b == '\r' || b == '\n') {
            out += c;
            continue;
        }
        out += support::Utf8(support::Cp437(b));
    }
    out += "\x1b[" + std::to_string(PromptRow) + ";1H" + std::string(PausePrompt);
    return out;
}

struct Timed {
    double Seconds;
    size_t Bytes;
};

Timed RunUntilPrompt(Terminal& t, const std::vector<std::string>& argv, const std::string& dir,
                     bool raw, double timeout) {
    auto start = Clock::now();
    if (!t.Start(argv, dir, raw)) {
        perror("forkpty");
        exit(1);
    }
    bool shown = t.ReadUntil([&] { return t.ShowsPromptOrMark(); }, timeout);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!shown) {
        fprintf(stderr, "%s: no pause prompt within %.0f s (%zu bytes)\n", argv[0].c_str(), timeout, t.Bytes());
        exit(1);
    }
    Timed r{seconds, t.Bytes()};
    t.End();
    return r;
}

// The floor under any program that reads the advert as the form must: one read() per 128 bytes,
// nothing else.
double ReadFloor(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    auto start = Clock::now();
    char block[128];
    while (read(fd, block, sizeof block) > 0) {
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return seconds;
}

void AdvertBench(bool smoke, size_t onlySize) {
    printf("Advert throughput (80x25): until the pause prompt has arrived, read by a terminal\n"
           "(libvterm parses every byte) and by a raw reader (counts bytes, watches for \"%s\")\n",
           std::string(PromptMark).c_str());
    struct Size {
        size_t Bytes;
        int Runs;
    };
    std::vector<Size> sizes = smoke ? std::vector<Size>{{16 << 10, 3}, {64 << 10, 3}}
                                    : std::vector<Size>{{64 << 10, 15},
                                                        {256 << 10, 11},
                                                        {1 << 20, 9},
                                                        {4 << 20, 7},
                                                        {16 << 20, 3}};
    if (onlySize) sizes = {{onlySize, smoke ? 3 : 7}};
    Folder dir;
    Terminal term(80, 25), raw(80, 25);
    raw.SetRaw(true);
    raw.Watch(PromptMark);
    const std::vector<std::string> program = {QUIVET_BINARY};
    const std::vector<std::string> cat = {"/bin/cat", "advert.txt"};
    printf("  %8s | %9s %9s %7s | %9s %9s %7s | %9s %10s %8s | %7s %7s\n", "", "terminal", "", "",
           "raw", "", "", "bytes", "", "", "ns/B", "");
    printf("  %8s | %9s %9s %7s | %9s %9s %7s | %9s %10s %8s | %7s %7s\n", "size", "quivet ms",
           "cat ms", "ratio", "quivet ms", "cat ms", "ratio", "quivet", "cat", "ratio", "term",
           "raw");
    for (const Size& size : sizes) {
        std::string advert = RandomAdvert(size.Bytes, 437);
        support::WriteFile(dir.Path + "/quivet.add", advert);
        support::WriteFile(dir.Path + "/advert.txt", AsUtf8WithPrompt(advert));
        double timeout = 10 + static_cast<double>(size.Bytes) / 1e6;

        // Both end on the same screen, or the comparison means nothing; and the raw reader's
        // mark must be in what the program sends.
        term.Watch(PromptMark);
        RunUntilPrompt(term, program, dir.Path, false, timeout);
        bool rawUsable = term.MarkSeen();
        std::vector<std::string> shown;
        for (int r = 1; r <= 25; ++r) shown.push_back(term.Row(r));
        RunUntilPrompt(term, cat, dir.Path, true, timeout);
        for (int r = 1; r <= 25; ++r)
            if (term.Row(r) != shown[static_cast<size_t>(r - 1)])
                printf("  warning: row %d differs between quivet's and cat's final screens\n", r);
        term.Watch("");
        if (!rawUsable) printf("  warning: \"%s\" was not sent in one piece: no raw figures\n",
                               std::string(PromptMark).c_str());

        std::vector<double> tq, tc, rq, rc, bq, bc, floor;
        for (int i = 0; i < size.Runs; ++i) {
            floor.push_back(ReadFloor(dir.Path + "/quivet.add"));
            Timed a = RunUntilPrompt(term, program, dir.Path, false, timeout);
            Timed b = RunUntilPrompt(term, cat, dir.Path, true, timeout);
            tq.push_back(a.Seconds);
            tc.push_back(b.Seconds);
            bq.push_back(static_cast<double>(a.Bytes));
            bc.push_back(static_cast<double>(b.Bytes));
            if (!rawUsable) continue;
            rq.push_back(RunUntilPrompt(raw, program, dir.Path, false, timeout).Seconds);
            rc.push_back(RunUntilPrompt(raw, cat, dir.Path, true, timeout).Seconds);
        }
        if (!rawUsable) rq = rc = {0};
        double q = Median(tq), c = Median(tc), qr = Median(rq), cr = Median(rc);
        double qb = Median(bq), cb = Median(bc);
        double n = static_cast<double>(advert.size());
        printf("  %6.0fKB | %9.2f %9.2f %6.3fx | %9.2f %9.2f %6.3fx | %9.0f %10.0f %7.4fx | %7.1f "
               "%7.1f\n",
               n / 1024, q * 1e3, c * 1e3, q / c, qr * 1e3, cr * 1e3, qr / cr, qb, cb, qb / cb,
               q * 1e9 / n, qr * 1e9 / n);
        fflush(stdout);
        if (q >= c || (rawUsable && qr >= cr))
            printf("  warning: not ahead of cat at %.0f KB\n", n / 1024);
        bool headline = smoke || onlySize ? &size == &sizes.back() : size.Bytes == (4u << 20);
        if (!headline) continue;
        std::string label = Format("advert %.0f KB: ", static_cast<double>(size.Bytes >> 10));
        AddFigure(label + "time, libvterm terminal", Format("%.3fx (%.1f ms)", q / c, q * 1e3),
                  Format("cat %.1f ms", c * 1e3), "<= 0.5x", q / c <= 0.5);
        if (rawUsable) {
            AddFigure(label + "time, raw reader", Format("%.3fx (%.1f ms)", qr / cr, qr * 1e3),
                      Format("cat %.1f ms", cr * 1e3), "<= 0.5x", qr / cr <= 0.5);
            double f = Median(floor);
            AddFigure(label + "floor: 128-byte reads alone", Format("%.3fx (%.1f ms)", f / cr, f * 1e3),
                      Format("cat %.1f ms, raw reader", cr * 1e3), "-", -1);
        }
        AddFigure(label + "bytes to terminal", Format("%.4fx (%.0f B)", qb / cb, qb),
                  Format("cat %.0f B", cb), "<= 0.05x", qb / cb <= 0.05);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up.

void StartupBench(bool smoke) {
    printf("Start-up (exec to the pause prompt on the terminal, one-line advert)\n");
    Folder dir;
    support::WriteFile(dir.Path + "/quivet.add", "QUiVET COURiERS\r\n");
    const std::vector<std::string> program = {QUIVET_BINARY};
    const std::vector<std::string> shell = {
        "/bin/sh", "-c",
        "printf '\\033[2J\\033[HQUiVET COURiERS\\r\\n\\033[24;1H<> PLEASE PRESS ENTER <>\\r\\n'"};
    Terminal t(80, 25);
    int runs = smoke ? 5 : 201;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(RunUntilPrompt(t, program, dir.Path, false, 10).Seconds);
        theirs.push_back(RunUntilPrompt(t, shell, dir.Path, true, 10).Seconds);
    }
    double q = Median(ours), s = Median(theirs);
    AddFigure("start-up to the pause prompt", Format("%.3fx (%.0f us)", q / s, q * 1e6),
              Format("sh printf %.0f us", s * 1e6), "<= 1.2x", q / s <= 1.2);
}

// ---------------------------------------------------------------------------------------------
// A whole session.

// The text a screen shows: each row from its first to its last glyph that is not a blank, as
// UTF-8 bytes (what a terminal must at least be sent to show it).
size_t ScreenTextBytes(const pty::Session& s) {
    size_t n = 0;
    for (int r = 1; r <= s.Rows(); ++r) {
        std::string row = s.Row(r);
        size_t first = row.find_first_not_of(' ');
        if (first != std::string::npos) n += row.size() - first;
    }
    return n;
}

struct SessionResult {
    size_t Sent = 0;
    size_t Shown = 0;
    bool Ok = false;
};

// One complete run with `advert`: the pause, eighteen answers, the credits. Typed: one key at a
// time, each waited for on the screen, as a person types; otherwise each answer arrives at once,
// as when it is pasted.
SessionResult RunSession(const std::string& advert, int rows, bool typed, const char* term) {
    pty::Options o;
    o.Rows = rows;
    o.Term = term;
    pty::Session s(o);
    s.WriteFile("quivet.add", advert);
    SessionResult r;
    if (!s.Start()) return r;
    // The prompt stands on the row above the cursor, the last row on either terminal.
    if (!s.WaitUntil([&] {
            return s.Find(PausePrompt).first == 1 && s.Cursor() == std::make_pair(1, rows);
        })) {
        fprintf(stderr, "session: no pause prompt\n%s", s.Dump().c_str());
        return r;
    }
    r.Shown += ScreenTextBytes(s);
    std::vector<std::string> answers = pty::TypedAnswers(pty::SampleApplication());
    std::string hidden;
    for (int q = 1; q <= pty::QuestionCount; ++q) {
        // Enter brings the next screen in one update: wait for it to start, then for the rest.
        size_t before = s.BytesReceived();
        s.Send("\r");
        if (!s.WaitUntil([&] { return s.BytesReceived() > before && s.Cursor().first == 1; })) {
            fprintf(stderr, "session: question %d not shown\n%s", q, s.Dump().c_str());
            return r;
        }
        s.Settle(pty::Millis{30});
        std::string prompt = pty::Prompts[q - 1];
        while (prompt.back() == ' ') prompt.pop_back();
        if (s.Find(prompt).first != 1) hidden += " " + std::to_string(q);
        const std::string& answer = answers[static_cast<size_t>(q - 1)];
        if (typed) {
            for (size_t i = 0; i < answer.size(); ++i) {
                s.Send(answer.substr(i, 1));
                int col = static_cast<int>(i) + 2;
                if (!s.WaitUntil([&] { return s.Cursor().first == col; })) {
                    fprintf(stderr, "session: key %zu of answer %d not echoed\n%s", i + 1, q,
                            s.Dump().c_str());
                    return r;
                }
            }
        } else {
            s.Send(answer);
            int col = static_cast<int>(answer.size()) + 1;
            if (!s.WaitUntil([&] { return s.Cursor().first == col; })) {
                fprintf(stderr, "session: answer %d not echoed\n%s", q, s.Dump().c_str());
                return r;
            }
        }
        r.Shown += ScreenTextBytes(s);
    }
    s.Send("\r");
    if (!hidden.empty()) printf("  note: prompts out of view on 80x%d: questions%s\n", rows, hidden.c_str());
    pty::Exit e = s.WaitExit();
    if (!e.Exited || e.Code != 0) {
        fprintf(stderr, "session: no exit 0\n%s", s.Dump().c_str());
        return r;
    }
    r.Shown += ScreenTextBytes(s);
    r.Sent = s.BytesReceived();
    r.Ok = true;
    return r;
}

// Bytes sent for the text shown, against its goal: the sample advert fills the screen with
// colour, so its session may send more per shown byte than one with a two-line advert. On a
// terminal of 256 colours each colour change names an entry of them (38;5;N), five bytes more
// than one of the sixteen.
void SessionFigures(const char* label, const std::string& advert, double goal, const char* term) {
    std::string goalText = Format("<= %.1fx", goal);
    for (int rows : {25, 24}) {
        for (bool typed : {true, false}) {
            SessionResult r = RunSession(advert, rows, typed, term);
            std::string name = Format("session 80x%.0f, ", rows) + label + term + ", " +
                               (typed ? "typed key by key" : "answers pasted") +
                               ": bytes to terminal";
            if (!r.Ok) {
                AddFigure(name, "failed", "-", goalText, 0);
                continue;
            }
            double ratio = static_cast<double>(r.Sent) / static_cast<double>(r.Shown);
            AddFigure(name, Format("%.2fx (%.0f B)", ratio, static_cast<double>(r.Sent)),
                      Format("screen text %.0f B", static_cast<double>(r.Shown)), goalText,
                      ratio <= goal);
        }
    }
}

void SessionBench(bool /*smoke: a session is small already*/) {
    printf("Whole session (sample advert or a two-line one, eighteen answers, credits)\n");
    for (const char* term : {"xterm-256color", "xterm-16color"}) {
        SessionFigures("", support::ReadFile(QUIVET_SAMPLE_ADVERT), 2.0, term);
        SessionFigures("small advert, ", std::string(pty::SmallAdvert), 1.3, term);
    }
}

// ---------------------------------------------------------------------------------------------
// Callers at once on the form's own socket (pty/many_callers.h): the memory each form takes, and
// the bytes of a call.

void CallersBench(bool smoke) {
    const char* many = getenv("QUIVET_BENCH_CALLERS");
    const int count = smoke ? 4 : many ? atoi(many) : 300;
    printf("Callers at once on the form's own socket (systemd-socket-activate): %d\n", count);
    pty::ManyCallers r = pty::CallAtOnce(count, support::ReadFile(QUIVET_SAMPLE_ADVERT));
    if (!r.Ran) {
        printf("  skipped: %s\n", r.Why.c_str());
        return;
    }
    auto median = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : static_cast<double>(v[v.size() / 2]);
    };
    printf("  %d of %d connected, %d files byte-exact, %d calls saw the credits; %zu forms measured\n",
           r.Connected, count, r.Exact, r.Credits, r.Rss.size());
    std::string label = Format("%.0f callers at once: ", count);
    AddFigure(label + "files byte-exact", Format("%.0f of %.0f", r.Exact, count), "-", "all",
              r.Exact == count && r.Credits == count);
    AddFigure(label + "memory per caller at the prompt, RSS (median)", Format("%.0f kB", median(r.Rss)),
              "-", "-", -1);
    AddFigure(label + "memory per caller at the prompt, PSS (median)", Format("%.0f kB", median(r.Pss)),
              "-", "-", -1);
    AddFigure(label + "bytes over the socket per call (sample advert, answers pasted)",
              Format("%.0f B", static_cast<double>(r.Bytes) / count), "-", "-", -1);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false, advert = false, startup = false, session = false, callers = false;
    size_t onlySize = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--smoke")
            smoke = true;
        else if (a.substr(0, 7) == "--size=")
            onlySize = std::strtoul(argv[i] + 7, nullptr, 10);
        else if (a == "advert")
            advert = true;
        else if (a == "startup")
            startup = true;
        else if (a == "session")
            session = true;
        else if (a == "callers")
            callers = true;
        else {
            fprintf(stderr, "usage: %s [--smoke] [--size=BYTES] [advert] [startup] [session] [callers]\n", argv[0]);
            return 2;
        }
    }
    if (!advert && !startup && !session && !callers) advert = startup = session = callers = true;
    signal(SIGPIPE, SIG_IGN);
    const std::string self = "quivet_pty_bench";
    if (advert) {
        Command = self + (onlySize ? " --size=" + std::to_string(onlySize) : "") + " advert";
        AdvertBench(smoke, onlySize);
    }
    if (startup) {
        Command = self + " startup";
        StartupBench(smoke);
    }
    if (session) {
        Command = self + " session";
        SessionBench(smoke);
    }
    if (callers) {
        Command = self + " callers";
        CallersBench(smoke);
    }

    printf("\n| figure | value | baseline | goal | met | command |\n|---|---|---|---|---|---|\n");
    bool allMet = true;
    for (const Figure& f : Figures) {
        printf("| %s | %s | %s | %s | %s | `%s` |\n", f.Name.c_str(), f.Value.c_str(),
               f.Baseline.c_str(), f.Goal.c_str(), f.Met < 0 ? "-" : f.Met ? "yes" : "no",
               f.Command.c_str());
        if (f.Met == 0) allMet = false;
    }
    return allMet ? 0 : 3;
}
