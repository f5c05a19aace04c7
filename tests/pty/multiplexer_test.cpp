// The screens as they look through a terminal multiplexer (tmux, GNU screen): the program runs
// inside one, a client attached in a pty draws them for an xterm, and libvterm reads that client.
// Every cell that shows (glyph, colours, blink on glyphs; the background everywhere) and the
// cursor must be what the same steps show when the program runs in the pty directly.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/process.h"
#include "support/files.h"

namespace {

using pty::Cell;
using pty::Exit;
using pty::Options;
using pty::Session;

enum class Multiplexer { Tmux, Screen };

struct Case {
    Multiplexer Kind;
    int Rows;
    // The TERM screen gives its windows: its own name, or an xterm's, which tells nothing of
    // how screen erases.
    const char* ScreenTerm = "screen-256color";
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.Kind == Multiplexer::Tmux ? "Tmux" : "Screen") << "80x" << c.Rows;
    if (c.Kind == Multiplexer::Screen && std::string(c.ScreenTerm).starts_with("xterm"))
        *os << "AsXterm";
}

// Where a binary is on PATH; empty when it is not there.
std::string OnPath(const char* name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A multiplexer server of our own: its socket, configuration and the files the window's shell
// leaves (the server's process id, the program's exit status) in a private folder. The server
// is ended by its own id, never by name.
class Server {
  public:
    explicit Server(Multiplexer kind, const char* screenTerm)
        : kind_(kind), dir_(support::MakeTempFolder("quivet-mux-")) {
        chmod(dir_.c_str(), 0700);  // screen refuses a socket folder others may enter
        if (kind == Multiplexer::Tmux) {
            support::WriteFile(dir_ + "/tmux.conf",
                               "set -g default-terminal tmux-256color\n"
                               "set -g status off\n"
                               "set -g escape-time 0\n");
        } else {
            // Screen's defaults otherwise, background-colour erase off among them.
            support::WriteFile(dir_ + "/screenrc",
                               "startup_message off\n"
                               "hardstatus off\n"
                               "defutf8 on\n"
                               "term " +
                                   std::string(screenTerm) + "\n");
        }
    }
    ~Server() {
        pid_t pid = ServerPid();
        if (pid > 1 && kill(pid, SIGTERM) == 0) {
            // Its last files go before the folder does.
            support::WaitEnded(pid, 2000);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The client's environment: the outer terminal an xterm, the server's files here. Under
    // screen the outer terminal's COLORTERM comes along too, as it does from a real desktop.
    void Prepare(Options& o) const {
        o.Term = "xterm-256color";
        if (kind_ == Multiplexer::Tmux) {
            o.Env.push_back({"TMUX_TMPDIR", dir_});
        } else {
            o.Env.push_back({"SCREENDIR", dir_});
            o.ColorTerm = "truecolor";
        }
    }

    // The command that runs the program (its path follows as the last argument) in a new
    // session with the client attached. The window's shell notes the server (its parent) and the
    // program's status, then waits, so that the last screen stays as the program left it.
    std::vector<std::string> Command() const {
        std::string script =
            "echo $PPID > '" + dir_ + "/server'; \"$0\"; echo $? > '" + dir_ + "/status'; read x";
        if (kind_ == Multiplexer::Tmux)
            return {"tmux",        "-L", "quivet", "-f",  dir_ + "/tmux.conf",
                    "new-session", "sh", "-c",     script};
        return {"screen", "-U", "-S", "quivet", "-c", dir_ + "/screenrc", "sh", "-c", script};
    }

    // The program's exit status once it has ended, else -1.
    int ProgramStatus() const {
        std::string s = support::ReadFile(dir_ + "/status");
        return s.empty() ? -1 : std::stoi(s);
    }

  private:
    pid_t ServerPid() const {
        std::string s = support::ReadFile(dir_ + "/server");
        return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
    }

    Multiplexer kind_;
    std::string dir_;
};

// What a cell shows: a blank shows no foreground and no blink, only its background.
struct Mismatches {
    int Glyphs = 0;       // another glyph
    int Pens = 0;         // a glyph in another foreground (or one sent otherwise), boldness or blink
    int GlyphBgs = 0;     // a glyph on another background
    int BlankBgs = 0;     // a blank on another background
    bool Cursor = false;  // another place or visibility
    std::string First;    // the first few, for the message

    bool AnyButBlankBgs() const { return Glyphs || Pens || GlyphBgs || Cursor; }
};

uint32_t Shown(const Cell& c) {
    return c.Empty ? U' ' : c.CodePoint;
}

std::string Describe(const Cell& c) {
    std::ostringstream o;
    constexpr const char* Came[] = {"", " (16)", " (256)", " (24-bit)"};
    o << "U+" << std::hex << Shown(c) << std::dec << " fg " << c.Fg
      << Came[static_cast<int>(c.FgCame)] << " bg "
      << (c.DefaultBg ? std::string("default") : std::to_string(c.Bg)) << (c.Blink ? " blink" : "")
      << (c.Bold ? " bold" : "");
    return o.str();
}

Mismatches Compare(const Session& want, const Session& got) {
    Mismatches m;
    int listed = 0;
    for (int row = 1; row <= want.Rows(); ++row)
        for (int col = 1; col <= want.Cols(); ++col) {
            Cell w = want.At(col, row), g = got.At(col, row);
            bool blank = Shown(w) == U' ';
            bool glyph = Shown(w) != Shown(g);
            // The PC colours as the program sent them, not the outer terminal's theme colours.
            bool pen = !blank && (w.Fg != g.Fg || w.FgCame != g.FgCame || w.Blink != g.Blink ||
                                  w.Bold != g.Bold);
            bool bg = w.Bg != g.Bg || w.DefaultBg != g.DefaultBg;
            m.Glyphs += glyph;
            m.Pens += pen && !glyph;
            (blank ? m.BlankBgs : m.GlyphBgs) += bg;
            if ((glyph || pen || bg) && listed++ < 5)
                m.First += "  (" + std::to_string(col) + "," + std::to_string(row) + ") want " +
                           Describe(w) + ", got " + Describe(g) + "\n";
        }
    m.Cursor = want.Cursor() != got.Cursor() || want.CursorVisible() != got.CursorVisible();
    return m;
}

bool SameText(const Session& want, const Session& got) {
    for (int row = 1; row <= want.Rows(); ++row)
        if (want.Row(row) != got.Row(row)) return false;
    return want.Cursor() == got.Cursor();
}

class Multiplexed : public ::testing::TestWithParam<Case> {
  protected:
    // The multiplexer's screen, once its text and cursor have caught up with the reference's,
    // matches it in every cell that shows.
    void ExpectSameScreen(Session& want, Session& got, const char* step) {
        SCOPED_TRACE(step);
        got.WaitUntil([&] { return SameText(want, got); });
        got.Quiet();
        Mismatches m = Compare(want, got);
        std::string counts = std::string(step) + ": " + std::to_string(m.Glyphs) + " glyphs, " +
                             std::to_string(m.Pens) + " pens, " + std::to_string(m.GlyphBgs) +
                             " glyph backgrounds, " + std::to_string(m.BlankBgs) +
                             " blank backgrounds differ" + (m.Cursor ? "; the cursor differs" : "");
        EXPECT_FALSE(m.AnyButBlankBgs()) << counts << "\n"
                                         << m.First << "want:\n"
                                         << want.Dump() << "got:\n"
                                         << got.Dump();
        if (m.BlankBgs) blankBgs_ += counts + "\n" + m.First;
    }

    // Every blank on PC black, also where the terminal erases to its own default colours (GNU
    // screen, without background-colour erase by default).
    void ExpectBlankBackgrounds() { EXPECT_EQ(blankBgs_, ""); }

    std::string blankBgs_;
};

TEST_P(Multiplexed, ScreensMatchTheDirectRun) {
    const Case c = GetParam();
    const char* name = c.Kind == Multiplexer::Tmux ? "tmux" : "screen";
    if (OnPath(name).empty())
        GTEST_SKIP() << name << " is not installed (Debian package " << name << ")";

    const std::string advert = support::ReadFile(QUIVET_SAMPLE_ADVERT);
    ASSERT_FALSE(advert.empty());
    Options o;
    o.Rows = c.Rows;
    auto want = pty::Begin(advert, o);

    Server server(c.Kind, c.ScreenTerm);
    server.Prepare(o);
    auto got = pty::WithAdvert(advert, o);
    ASSERT_TRUE(got->StartThrough(server.Command()));

    // The advert and its pause.
    ASSERT_TRUE(want->WaitUntil([&] { return want->Find(pty::PausePrompt).first != 0; }))
        << want->Dump();
    want->Settle();
    ExpectSameScreen(*want, *got, "advert");

    // The first question with its answer typed, before the Enter.
    want->Send("\r");
    got->Send("\r");
    ASSERT_TRUE(pty::AskedAndAnswered(*want, 1, "Ace", false));
    ASSERT_TRUE(pty::AskedAndAnswered(*got, 1, "Ace", false)) << got->Dump();
    want->Settle();
    ExpectSameScreen(*want, *got, "question");

    // The credits, as the run leaves them.
    std::vector<std::string> typed = pty::TypedAnswers(pty::SampleApplication());
    typed[0] = "Ace";
    want->Send("\r");
    got->Send("\r");
    ASSERT_TRUE(pty::AnswerQuestions(*want, typed, 2));
    ASSERT_TRUE(pty::AnswerQuestions(*got, typed, 2)) << got->Dump();
    Exit e = want->WaitExit();
    ASSERT_TRUE(e.Exited && e.Code == 0) << want->Dump();
    EXPECT_TRUE(got->WaitUntil([&] { return server.ProgramStatus() == 0; }))
        << "status " << server.ProgramStatus();
    ExpectSameScreen(*want, *got, "credits");

    ExpectBlankBackgrounds();
}

INSTANTIATE_TEST_SUITE_P(Multiplexers, Multiplexed,
                         ::testing::Values(Case{Multiplexer::Tmux, 25}, Case{Multiplexer::Tmux, 24},
                                           Case{Multiplexer::Screen, 25},
                                           Case{Multiplexer::Screen, 24},
                                           Case{Multiplexer::Screen, 25, "xterm-256color"}),
                         ::testing::PrintToStringParamName());

}  // namespace
