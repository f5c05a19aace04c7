// The form as its own telnet server, on a call's socket: under systemd-socket-activate, as a
// sysop serves it (SocketActivated), or started by the test on a call it accepted, as inetd does,
// so that the program's exact status is the test's (InetdDoor). The callers are inetutils telnet
// in a pty, read through libvterm, and the tests' own client (support::TelnetCaller). A board's
// door on a DOOR32.SYS drop file is drop_file_test.cpp's.
//
// Every test here first asserts that the program answers a call on a socket with its telnet
// requests at all (door::ProgramSpeaksTelnet): a build that breaks the negotiation fails them
// all at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty/door.h"
#include "support/files.h"
#include "support/process.h"
#include "support/telnet_caller.h"

namespace {

using namespace support::telnet;
using pty::Application;
using pty::Margin;
using pty::Millis;
using pty::StopBound;
using support::TelnetCaller;
using support::TelnetOptions;
using Clock = std::chrono::steady_clock;

// A hang-up leaves nothing behind within this.
constexpr Millis HangUpBound{2000};
// Long enough for a whole call's end on a loaded machine.
constexpr Millis CallEnd{10000};

const std::string& SampleAdvert() {
    static const std::string advert = support::ReadFile(QUIVET_SAMPLE_ADVERT);
    return advert;
}

// The sample advert's double line: U+2550 in UTF-8, 0xCD in code page 437.
constexpr std::string_view Utf8DoubleLine = "\xE2\x95\x90";
constexpr char Cp437DoubleLine = '\xCD';

::testing::AssertionResult SpeaksDialect(const TelnetCaller& c, bool cp437) {
    const std::string& data = c.Data();
    bool utf8 = data.find(Utf8DoubleLine) != std::string::npos;
    bool pc = data.find(Cp437DoubleLine) != std::string::npos;
    if (cp437 ? pc && !utf8 : utf8 && !pc) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the advert's double line came " << (utf8 ? "in UTF-8" : "")
           << (utf8 && pc ? " and " : "") << (pc ? "as code page 437" : "")
           << (!utf8 && !pc ? "not at all" : "") << ", not "
           << (cp437 ? "as code page 437" : "in UTF-8");
}

// The screen a complete run ends on, without a failure for each cell (for many calls at once).
bool CreditsShown(const support::Terminal& t) {
    for (int r = 1; r <= t.Rows(); ++r) {
        std::string want = r == 15   ? std::string(34, ' ') + "Coded By Wexlar"
                           : r == 16 ? std::string(29, ' ') + "For QUiVET COURiERS 1995"
                                     : "";
        if (t.Row(r) != want) return false;
    }
    return t.Cursor() == std::make_pair(1, 17);
}

// The pause, then each answer pasted with its Enter once its question shows (pty::TypeRun); then
// the server's end of the call, the credits screen whole, the application file byte-exact.
::testing::AssertionResult PastedRunEnds(TelnetCaller& c, const std::string& folder,
                                         const Application& a) {
    pty::TypeRun(c, pty::TypedAnswers(a), pty::Keys::Pasted);
    if (!c.ReadToEnd(CallEnd))
        return ::testing::AssertionFailure() << "the call never ended\n" << c.Dump();
    if (!CreditsShown(c)) return ::testing::AssertionFailure() << "not the credits\n" << c.Dump();
    if (std::string file = support::ReadFile(folder + "/" + a.Handle);
        file != pty::ApplicationFile(a))
        return ::testing::AssertionFailure() << "application file:\n" << file;
    return ::testing::AssertionSuccess();
}

// Looks at a state of process `pid` in /proc, which tells nothing by itself, until `done`
// holds: again each millisecond, or at once when the process ends (its pidfd).
bool WaitForStateOf(pid_t pid, const std::function<bool()>& done, Millis wait) {
    auto deadline = Clock::now() + wait;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        support::WaitEnded(pid, 1);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Under systemd-socket-activate.

class SocketActivated : public door::SocketActivateTest {
  protected:
    void SetUp() override {
        SocketActivateTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(door::ProgramSpeaksTelnet());
    }
    // The server, its program's folder holding `advert`.
    ::testing::AssertionResult ServeAdvert(const std::string& advert = SampleAdvert()) {
        Folder(advert);
        return ServeForm(Work);
    }
    std::string CallStatus() const { return OnlyCallStatus(); }
};

// inetutils telnet, the plain client a caller has, in a pty of 80x25 or 80x24: it tells that size
// by NAWS and TERM by TTYPE (in capitals: XTERM-256COLOR), answers CR as a lone CR over BINARY,
// and says "Connection closed by foreign host." under the credits when the form ends the call.
class TelnetClient : public SocketActivated, public ::testing::WithParamInterface<int> {};

TEST_P(TelnetClient, CompletesARun) {
    constexpr const char* Telnet = "/usr/bin/telnet";
    if (std::string why = door::Missing(Telnet, "inetutils-telnet"); !why.empty())
        GTEST_SKIP() << why;
    pty::Options o;
    o.Rows = GetParam();
    auto s = Caller(o);
    ASSERT_TRUE(ServeForm(Work));
    ASSERT_TRUE(s->StartThrough({Telnet, "127.0.0.1"}, std::to_string(Port)));
    ASSERT_TRUE(door::CompletesARun(*s, Work, [&] { return CallStatus(); }));
    EXPECT_TRUE(s->WaitText(1, 17, "Connection closed by foreign host.")) << s->Dump();
    EXPECT_EQ(s->Row(15), std::string(34, ' ') + "Coded By Wexlar");
    EXPECT_NE(s->Raw().find(Utf8DoubleLine), std::string::npos) << "no UTF-8 for XTERM-256COLOR";
}

INSTANTIATE_TEST_SUITE_P(Rows, TelnetClient, ::testing::Values(25, 24),
                         [](const auto& p) { return "80x" + std::to_string(p.param); });

// The terminal type a caller announces chooses the dialect as TERM does, whatever its case; no
// type at all (refused, or a client that answers nothing, as nc) gets code page 437 at 80x25.
TEST_F(SocketActivated, TerminalTypeChoosesTheDialect) {
    struct Case {
        std::optional<std::string> Ttype;
        bool Naws;
        bool Silent;
        bool Cp437;
    } cases[] = {
        {"ansi-bbs", true, false, true},
        {"ANSI-BBS", true, false, true},
        {"ansi", true, false, true},
        {"pc3", true, false, true},
        {"syncterm", true, false, true},
        {"xterm-256color", true, false, false},
        {"XTERM-256COLOR", true, false, false},
        {"xterm", false, false, false},
        {std::nullopt, true, false, true},
        {std::nullopt, false, false, true},
        {std::nullopt, false, true, true},
    };
    ASSERT_TRUE(ServeAdvert());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Silent ? "a client that answers nothing"
                              : (c.Ttype ? "TTYPE " + *c.Ttype : "no TTYPE") +
                                    (c.Naws ? ", NAWS 80x25" : ", no NAWS"));
        TelnetOptions o;
        o.Ttype = c.Ttype;
        o.Naws = c.Naws;
        o.Silent = c.Silent;
        o.Cp437 = c.Cp437;
        TelnetCaller caller(o);
        ASSERT_TRUE(caller.Connect(Port));
        EXPECT_TRUE(caller.WaitText(1, 24, pty::PausePrompt) && caller.WaitCursor(1, 25))
            << caller.Dump();
        EXPECT_TRUE(SpeaksDialect(caller, c.Cp437));
    }
}

// A whole run with the tests' own client, which answers the server's requests (or makes its own
// first, as PuTTY and SyncTERM do, so that both sides' requests cross): the server asks for each
// of its options once, asks for the terminal type once, and never again for the rest of the call.
struct RunCase {
    const char* Name;
    const char* Ttype;
    bool Cp437;
    bool Eager;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.Name; }

class OwnCaller : public SocketActivated, public ::testing::WithParamInterface<RunCase> {};

TEST_P(OwnCaller, CompletesARunAskingForEachOptionOnce) {
    const RunCase c = GetParam();
    ASSERT_TRUE(ServeAdvert());
    TelnetOptions o;
    o.Ttype = c.Ttype;
    o.Cp437 = c.Cp437;
    o.Eager = c.Eager;
    TelnetCaller caller(o);
    ASSERT_TRUE(caller.Connect(Port));
    // The server ends its side of the call, then waits for the caller to hang up.
    bool ended = false;
    ASSERT_TRUE(door::CompletesARun(caller, Work, [&] {
        ended = caller.ReadToEnd(CallEnd);
        caller.Close();
        return CallStatus();
    }));
    EXPECT_TRUE(ended && !caller.WasReset()) << "the call did not end with the server's FIN";
    pty::ExpectCreditsScreen(caller);
    EXPECT_TRUE(SpeaksDialect(caller, c.Cp437));
    std::string asked;
    for (const auto& command : caller.Commands()) asked += support::Describe(command) + ", ";
    SCOPED_TRACE("the server sent: " + asked);
    const std::pair<unsigned char, unsigned char> offers[] = {
        {Will, Echo}, {Will, Sga}, {Do, Naws}, {Do, Ttype}, {Will, Binary}, {Do, Binary}};
    // Each once, also where this side asked first: the server's own request and its answer to
    // this side's are the same command, and crossed requests are not answered again.
    for (auto [verb, option] : offers) EXPECT_EQ(caller.Count(verb, option), 1);
    EXPECT_EQ(caller.Count(Sb, Ttype), 1);
    int known = caller.Count(Sb, Ttype);
    for (auto [verb, option] : offers) known += caller.Count(verb, option);
    EXPECT_EQ(caller.Commands().size(), static_cast<size_t>(known)) << "commands beyond these";
    for (const auto& command : caller.Commands())
        if (command.Verb == Sb) {
            EXPECT_EQ(command.Data, "\x01");  // SEND
        }
    EXPECT_TRUE(caller.Local(Naws) && caller.Local(Ttype) && caller.Remote(Echo) &&
                caller.Remote(Sga) && caller.Local(Binary) && caller.Remote(Binary));
}

INSTANTIATE_TEST_SUITE_P(Callers, OwnCaller,
                         ::testing::Values(RunCase{"AnsiBbs", "ansi-bbs", true, false},
                                           RunCase{"Xterm", "xterm-256color", false, false},
                                           RunCase{"EagerAnsiBbs", "ansi-bbs", true, true},
                                           RunCase{"EagerXterm", "xterm-256color", false, true}),
                         ::testing::PrintToStringParamName());

// Options the server did not offer are refused once each, whichever side would do them.
TEST_F(SocketActivated, RefusesEveryOtherOption) {
    ASSERT_TRUE(ServeAdvert());
    TelnetCaller caller;
    ASSERT_TRUE(caller.Connect(Port));
    const std::pair<unsigned char, unsigned char> requests[] = {
        {Will, Linemode}, {Do, Status}, {Will, NewEnviron},
        {Do, TimingMark}, {Will, 200},  {Do, 200}};
    const std::pair<unsigned char, unsigned char> refusals[] = {
        {Dont, Linemode},   {Wont, Status}, {Dont, NewEnviron},
        {Wont, TimingMark}, {Dont, 200},    {Wont, 200}};
    std::string raw;
    for (auto [verb, option] : requests) raw += Command(verb, option);
    ASSERT_TRUE(caller.SendRaw(raw));
    EXPECT_TRUE(caller.ReadUntil([&] {
        for (auto [verb, option] : refusals)
            if (caller.Count(verb, option) == 0) return false;
        return caller.Find(pty::PausePrompt).second != 0;
    })) << caller.Dump();
    for (auto [verb, option] : refusals)
        EXPECT_EQ(caller.Count(verb, option), 1) << support::Describe({verb, option, {}});
    EXPECT_EQ(caller.Count(Will, Linemode) + caller.Count(Do, Linemode) +
                  caller.Count(Will, NewEnviron) + caller.Count(Do, Status),
              0);
    EXPECT_TRUE(pty::PassPause(caller));
}

// Commands and subnegotiations from the caller, whole or cut between reads, never become keys:
// the handle typed around them is exactly "Ace", and the run goes on to a byte-exact file.
TEST_F(SocketActivated, CommandsNeverBecomeKeys) {
    ASSERT_TRUE(ServeAdvert());
    TelnetCaller caller;
    ASSERT_TRUE(caller.Connect(Port));
    ASSERT_TRUE(pty::PassPause(caller));
    // Each piece is sent once the program has taken the one before (its echo is on the screen),
    // so the cuts fall between its reads.
    auto iac = [](unsigned char command) {
        return std::string{'\xff', static_cast<char>(command)};
    };
    const struct {
        std::string Bytes;
        int Cursor;  // the column the echo has reached once the piece is taken
    } pieces[] = {
        // NOP, the key, GA and DM, then an IAC whose command comes in the next piece.
        {iac(Nop) + "A" + iac(Ga) + iac(Dm) + "\xff", 2},
        // The NOP, the key, and a subnegotiation of an option nobody knows, cut after its number.
        {std::string(1, static_cast<char>(Nop)) + "c" + iac(Sb) + "\xc8", 3},
        // Its bytes, an IAC IAC among them, its end, the key.
        {"da\xff\xffta" + iac(Se) + "e", 4},
        // Whole ones: the unknown option again, and the size as it is.
        {Subnegotiation(200, "junk") + Subnegotiation(Naws, std::string("\0P\0\x19", 4)), 4},
        // Requests the server refuses.
        {Command(Will, Linemode) + Command(Do, Status), 4},
    };
    for (const auto& piece : pieces) {
        ASSERT_TRUE(caller.SendRaw(piece.Bytes));
        EXPECT_TRUE(caller.WaitCursor(piece.Cursor, 2)) << caller.Dump();
    }
    // The refusals answer the last piece: everything before it has been taken.
    EXPECT_TRUE(caller.ReadUntil([&] { return caller.Count(Dont, Linemode) == 1; }));
    EXPECT_EQ(caller.Row(2), "Ace") << caller.Dump();
    EXPECT_EQ(caller.Cursor(), std::make_pair(4, 2));
    caller.Send("\r");
    Application a = pty::SampleApplication();
    ASSERT_TRUE(pty::AnswerQuestions(caller, pty::TypedAnswers(a), 2));
    EXPECT_TRUE(caller.ReadToEnd(CallEnd));
    caller.Close();
    EXPECT_EQ(CallStatus(), "exit 0\n");
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
}

// CR NUL, CR LF, LF and a lone CR are each one Enter, also with the CR's NUL or LF in the next
// read: a whole run with each, every answer where it belongs.
TEST_F(SocketActivated, EachLineEndIsOneEnter) {
    ASSERT_TRUE(ServeAdvert());
    Application a = pty::SampleApplication();
    for (const std::string& lineEnd :
         {std::string("\r\0", 2), std::string("\r\n"), std::string("\n"), std::string("\r")}) {
        SCOPED_TRACE("Enter as " + testing::PrintToString(lineEnd));
        TelnetOptions o;
        o.Enter = lineEnd;
        TelnetCaller caller(o);
        ASSERT_TRUE(caller.Connect(Port));
        // The prompt and the answers are typed with "\r", which goes out as the chosen line end.
        ASSERT_TRUE(PastedRunEnds(caller, Work, a));
    }
    for (const char* rest : {"\0", "\n"}) {
        SCOPED_TRACE(std::string("CR, then ") + (rest[0] ? "LF" : "NUL") + " in the next read");
        TelnetOptions o;
        o.Enter = "\r";
        TelnetCaller caller(o);
        ASSERT_TRUE(caller.Connect(Port));
        ASSERT_TRUE(pty::PassPause(caller));
        ASSERT_TRUE(pty::AskedAndAnswered(caller, 1, a.Handle));
        ASSERT_TRUE(pty::WaitQuestion(caller, 2));
        caller.SendRaw(std::string(rest, 1));
        ASSERT_TRUE(pty::AnswerQuestions(caller, pty::TypedAnswers(a), 2));
        EXPECT_TRUE(caller.ReadToEnd(CallEnd));
        EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
    }
    std::map<pid_t, int> ended;
    EXPECT_TRUE(support::AwaitChangeIn(Dir, [&] { return (ended = Ended()).size() == 6; }, CallEnd));
    for (auto [pid, code] : ended) EXPECT_EQ(code, 0) << "call " << pid;
}

// A board's caller types code page 437 letters over BINARY, 0xFF among them (IAC IAC on the
// line both ways): each is echoed as its glyph and lands in the file as its byte.
TEST_F(SocketActivated, CodePage437LettersAndFfReachTheFile) {
    ASSERT_TRUE(ServeAdvert());
    TelnetOptions o;
    o.Ttype = "ansi-bbs";
    o.Cp437 = true;
    TelnetCaller caller(o);
    ASSERT_TRUE(caller.Connect(Port));
    Application a = pty::SampleApplication();
    a.FullName = "J\x94rg\xFFM\x81ller";  // o-umlaut, a no-break space, u-umlaut
    a.City = "\x8Eh\xE1\xFF";             // A-umlaut, sharp s, and 0xFF last, before Enter
    std::vector<std::string> typed = pty::TypedAnswers(a);
    ASSERT_TRUE(pty::PassPause(caller));
    for (int q = 1; q <= pty::QuestionCount; ++q) {
        const std::string& answer = typed[static_cast<size_t>(q - 1)];
        ASSERT_TRUE(pty::WaitQuestion(caller, q));
        caller.Send(answer);
        EXPECT_TRUE(caller.WaitText(1, 2, support::Cp437ToUtf8(answer)) &&
                    caller.WaitCursor(static_cast<int>(answer.size()) + 1, 2))
            << "question " << q << "\n"
            << caller.Dump();
        caller.Send("\r");
    }
    EXPECT_TRUE(caller.ReadToEnd(CallEnd));
    caller.Close();
    EXPECT_TRUE(caller.Local(Binary) && caller.Remote(Binary));
    EXPECT_NE(caller.Data().find("J\x94rg\xFFM\x81ller"), std::string::npos) << "no 0xFF echoed";
    EXPECT_EQ(CallStatus(), "exit 0\n");
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
}

// A new size by NAWS in the middle of a question repaints it at that size: the caller's own
// screen is wiped first, so only a repaint brings the prompt and the part typed back. A width of
// 255 goes out as IAC IAC. The answer then goes on where it stood.
TEST_F(SocketActivated, NawsChangeRepaintsTheQuestion) {
    ASSERT_TRUE(ServeAdvert());
    Application a = pty::SampleApplication();
    const std::string prompt = "Please Enter Your City:";
    for (auto [cols, rows] : {std::pair{100, 30}, {80, 24}, {255, 25}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        TelnetCaller caller;
        ASSERT_TRUE(caller.Connect(Port));
        ASSERT_TRUE(pty::PassPause(caller));
        ASSERT_TRUE(pty::AnswerQuestions(caller, pty::TypedAnswers(a), 1, 2));
        ASSERT_TRUE(pty::AskedAndAnswered(caller, 3, "Lon", false));
        caller.Screen().Feed("\x1b[2J");
        caller.Resize(cols, rows);
        bool shown = caller.WaitUntil([&] {
            return caller.HasText(1, 1, prompt) && caller.Row(2) == "Lon" &&
                   caller.Cursor() == std::make_pair(4, 2);
        });
        EXPECT_TRUE(shown) << caller.Dump();
        caller.Send("don\r");
        std::vector<std::string> typed = pty::TypedAnswers(a);
        for (int q = 4; q <= pty::QuestionCount; ++q) {
            ASSERT_TRUE(pty::WaitQuestion(caller, q));
            caller.Send(typed[static_cast<size_t>(q - 1)] + "\r");
        }
        EXPECT_TRUE(caller.ReadToEnd(CallEnd));
        EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
    }
}

// A caller far away whose terminal type comes after the form's wait has run out: the first screen
// goes out in code page 437, as to a caller that names none, and the type, once it comes, has the
// screen drawn again in the dialect it names. The run goes on to its file.
TEST_F(SocketActivated, ALateTerminalTypeRedrawsTheScreenInItsDialect) {
    ASSERT_TRUE(ServeAdvert());
    TelnetOptions o;
    o.Silent = true;  // this test answers by hand
    TelnetCaller caller(o);
    ASSERT_TRUE(caller.Connect(Port));
    ASSERT_TRUE(caller.SendRaw(Command(Will, Naws) +
                               Subnegotiation(Naws, std::string("\0\x50\0\x19", 4)) +
                               Command(Will, Ttype)));
    ASSERT_TRUE(caller.WaitText(1, 24, pty::PausePrompt)) << caller.Dump();
    EXPECT_EQ(caller.Count(Sb, Ttype), 1) << "the type was asked for";
    EXPECT_NE(caller.At(1, 1).CodePoint, U'\u2554') << "code page 437 before the type";
    ASSERT_TRUE(caller.SendRaw(Subnegotiation(Ttype, std::string("\0xterm-256color", 15))));
    EXPECT_TRUE(caller.WaitUntil([&] {
        return caller.At(1, 1).CodePoint == U'\u2554' && caller.HasText(1, 24, pty::PausePrompt);
    })) << caller.Dump();
    EXPECT_EQ(caller.At(1, 24).FgCame, support::Came::Xterm256);
    Application a = pty::SampleApplication();
    ASSERT_TRUE(pty::PassPause(caller));
    ASSERT_TRUE(pty::AnswerQuestions(caller, pty::TypedAnswers(a)));
    EXPECT_TRUE(caller.ReadToEnd(CallEnd));
    pty::ExpectCreditsScreen(caller);
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
}

// Calls made several at once, each with its own handle, each ending on the whole credits screen
// with its file byte-exact and status 0: not one of 200 loses the program's last output.
TEST_F(SocketActivated, CreditsArriveInEveryCall) {
    constexpr int Calls = 200;
    constexpr int AtOnce = 8;
    ASSERT_TRUE(ServeAdvert());
    std::atomic<int> next{0};
    std::vector<std::string> failures(Calls);
    auto line = [&] {
        for (int i; (i = next++) < Calls;) {
            TelnetOptions o;
            bool pc = i % 2 == 0;
            o.Ttype = pc ? "ansi-bbs" : "xterm-256color";
            o.Cp437 = pc;
            TelnetCaller caller(o);
            Application a = pty::SampleApplication();
            a.Handle = "Ace" + std::to_string(i);
            if (!caller.Connect(Port)) {
                failures[static_cast<size_t>(i)] = "no connection";
                continue;
            }
            if (auto r = PastedRunEnds(caller, Work, a); !r)
                failures[static_cast<size_t>(i)] = r.message();
        }
    };
    std::vector<std::thread> lines;
    for (int t = 0; t < AtOnce; ++t) lines.emplace_back(line);
    for (auto& t : lines) t.join();
    int lost = 0;
    for (int i = 0; i < Calls; ++i) {
        if (failures[static_cast<size_t>(i)].empty()) continue;
        if (lost++ < 3) ADD_FAILURE() << "call " << i << ": " << failures[static_cast<size_t>(i)];
    }
    EXPECT_EQ(lost, 0) << "calls of " << Calls << " without their whole end";
    std::map<pid_t, int> ended;
    EXPECT_TRUE(
        support::AwaitChangeIn(Dir, [&] { return (ended = Ended()).size() == Calls; }, CallEnd))
        << ended.size() << " calls logged as ended";
    int nonzero = 0;
    for (auto [pid, code] : ended) nonzero += code != 0;
    EXPECT_EQ(nonzero, 0);
}

// ---------------------------------------------------------------------------------------------
// On a call the test accepted itself, as inetd runs the program: its status is the test's.

class InetdDoor : public door::DoorTest {
  protected:
    void SetUp() override { ASSERT_TRUE(door::ProgramSpeaksTelnet()); }
    // A caller on a call of its own, the program started on it in Work (holding `advert`).
    ::testing::AssertionResult Call(TelnetCaller& caller,
                                    const std::string& advert = SampleAdvert()) {
        if (Work.empty()) Folder(advert);
        if (!caller.Connect(Inetd.Port())) return ::testing::AssertionFailure() << "no connection";
        return Inetd.Answer(Work);
    }
    pid_t Program() { return Inetd.Program().Pid(); }

    door::InetdCall Inetd;
};

::testing::AssertionResult EndedWith(const pty::Exit& e, int code) {
    if (e.Exited && e.Code == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (e.TimedOut ? "still running"
                                             : e.Exited ? "status " + std::to_string(e.Code)
                                                        : "signal " + std::to_string(e.Signal))
                                         << ", not status " << code;
}

// Where a caller hangs up, and how.
enum class Phase {
    BeforeTheTerminalType,  // the server's DO TTYPE has come and is not answered
    AtThePause,
    InATextQuestion,    // the full name, part of it typed
    InANumberQuestion,  // the zip code, part of it typed
    InTheLastQuestion,  // part of the answer typed
    ResetInATextQuestion,
    HalfCloseInATextQuestion,  // the caller's FIN: it reads on
};

void PrintTo(Phase p, std::ostream* os) {
    static const char* const names[] = {"BeforeTheTerminalType",   "AtThePause",
                                        "InATextQuestion",         "InANumberQuestion",
                                        "InTheLastQuestion",       "ResetInATextQuestion",
                                        "HalfCloseInATextQuestion"};
    *os << names[static_cast<int>(p)];
}

class HangUp : public InetdDoor, public ::testing::WithParamInterface<Phase> {};

// A hang-up at any point ends the program with 255 within 2 s; once the handle was given, its
// file is there and empty (the lines are written after the last answer).
TEST_P(HangUp, EndsTheProgramWith255) {
    const Phase phase = GetParam();
    TelnetOptions o;
    o.Silent = phase == Phase::BeforeTheTerminalType;
    TelnetCaller caller(o);
    ASSERT_TRUE(Call(caller));
    Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    int answered = 0;
    switch (phase) {
        case Phase::BeforeTheTerminalType:
            ASSERT_TRUE(caller.ReadUntil([&] { return caller.Count(Do, Ttype) > 0; }));
            break;
        case Phase::AtThePause:
            ASSERT_TRUE(caller.WaitText(1, 24, pty::PausePrompt));
            break;
        default: {
            int question = phase == Phase::InANumberQuestion   ? 6
                           : phase == Phase::InTheLastQuestion ? pty::QuestionCount
                                                               : 2;
            ASSERT_TRUE(pty::PassPause(caller));
            ASSERT_TRUE(pty::AnswerQuestions(caller, typed, 1, question - 1));
            ASSERT_TRUE(pty::AskedAndAnswered(
                caller, question, typed[static_cast<size_t>(question - 1)].substr(0, 1), false));
            answered = question - 1;
        }
    }
    auto start = Clock::now();
    if (phase == Phase::ResetInATextQuestion)
        caller.Abort();
    else if (phase == Phase::HalfCloseInATextQuestion)
        caller.ShutdownWrite();
    else
        caller.Close();
    EXPECT_TRUE(EndedWith(Inetd.WaitExit(HangUpBound), 255));
    std::printf(
        "gone %lld ms after the hang-up\n",
        static_cast<long long>(std::chrono::duration_cast<Millis>(Clock::now() - start).count()));
    if (phase == Phase::HalfCloseInATextQuestion) {
        EXPECT_TRUE(caller.ReadToEnd(HangUpBound)) << "the program's side stayed open";
    }
    EXPECT_EQ(std::filesystem::exists(Work + "/" + a.Handle), answered > 0);
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), "");
}

INSTANTIATE_TEST_SUITE_P(Phases, HangUp,
                         ::testing::Values(Phase::BeforeTheTerminalType, Phase::AtThePause,
                                           Phase::InATextQuestion, Phase::InANumberQuestion,
                                           Phase::InTheLastQuestion, Phase::ResetInATextQuestion,
                                           Phase::HalfCloseInATextQuestion),
                         ::testing::PrintToStringParamName());

// Keys typed after the last answer, sent with its Enter (more lines), are neither shown nor
// taken: the whole credits screen arrives and the status is 0. (A Ctrl-C among them would act at
// once, before the Enter ahead of it, as the PC's Ctrl-Break does.) The server then ends its side
// of the call, and ends once the caller hangs up; a caller who stays is waited for at most the
// stop's bound (Calls/CallEnd in tests/unit/timing_test.cpp).
TEST_F(InetdDoor, KeysTypedAheadOfTheEndLeaveTheCreditsWhole) {
    TelnetCaller caller;
    ASSERT_TRUE(Call(caller));
    const Application a = pty::SampleApplication();
    // Each answer pasted with its Enter once its question shows; the last with more lines behind.
    std::vector<std::string> typed = pty::TypedAnswers(a);
    typed.back() += "\rxyz\rmore keys";
    pty::TypeRun(caller, typed, pty::Keys::Pasted);
    EXPECT_TRUE(caller.ReadToEnd(CallEnd)) << "the server never ended its side";
    EXPECT_FALSE(caller.WasReset());
    pty::ExpectCreditsScreen(caller);
    EXPECT_EQ(caller.Data().find("xyz"), std::string::npos);
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
    caller.Close();
    EXPECT_TRUE(EndedWith(Inetd.WaitExit(HangUpBound), 0));
}

// Bytes the socket from local port `from` to `to` on loopback has sent and the other side has not
// taken in (its tx_queue in /proc/net/tcp); -1 when there is no such connection.
long SendQueue(int from, int to) {
    char want[64];
    snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X 01 ", from, to);
    std::istringstream table(support::ReadFile("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        size_t at = line.find(want);
        if (at != std::string::npos)
            return std::stol(line.substr(at + strlen(want), 8), nullptr, 16);
    }
    return -1;
}

int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

// A caller who never reads, not even the negotiation (it tells its type and size unasked, so a
// UTF-8 screen makes more output): the program, blocked in the middle of a long advert with the
// line full (the buffers small on both sides), still ends at once on a hang-up (a reset: the
// caller leaves bytes unread) and within its stop bound on SIGTERM, with 255.
class NeverReads : public InetdDoor, public ::testing::WithParamInterface<bool> {};

TEST_P(NeverReads, StopEndsTheProgram) {
    const bool hangUp = GetParam();
    TelnetOptions o;
    o.Silent = true;
    o.ReceiveBuffer = 1024;
    Inetd.SendBuffer = 4096;
    TelnetCaller caller(o);
    const std::string advertPath = Folder("") + "/quivet.add";
    ASSERT_TRUE(pty::WriteStallAdvert(advertPath));
    ASSERT_TRUE(Call(caller));
    ASSERT_TRUE(caller.SendRaw(Command(Will, Ttype) + Command(Will, Naws) +
                               Subnegotiation(Naws, std::string("\0P\0\x19", 4)) +
                               Subnegotiation(Ttype, std::string("\0xterm-256color", 15))));
    const int callerPort = LocalPort(caller.Fd());
    bool blocked = WaitForStateOf(
        Program(),
        [&] {
            long at = pty::FileOffset(Program(), advertPath);
            return at > 0 && pty::ProcessState(Program()) == 'S' &&
                   SendQueue(Inetd.Port(), callerPort) > 0;
        },
        Millis{10000});
    long at = pty::FileOffset(Program(), advertPath);
    ASSERT_TRUE(blocked && static_cast<size_t>(at) < pty::StallAdvertHead)
        << "never blocked in the advert's glyphs with the line full: at " << at << ", state "
        << pty::ProcessState(Program()) << ", " << SendQueue(Inetd.Port(), callerPort)
        << " bytes not taken in";
    auto start = Clock::now();
    if (hangUp)
        caller.Close();
    else
        Inetd.Program().Signal(SIGTERM);
    EXPECT_TRUE(EndedWith(Inetd.WaitExit(hangUp ? HangUpBound : StopBound + Margin), 255));
    std::printf(
        "gone %lld ms after the %s\n",
        static_cast<long long>(std::chrono::duration_cast<Millis>(Clock::now() - start).count()),
        hangUp ? "hang-up" : "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Stops, NeverReads, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "HangUp" : "Sigterm"; });

// A megabyte of keys at a question, sent as fast as the line takes them: the program neither
// crashes nor holds them (its peak memory grows by less than the keys), the line keeps its first
// 126 (a row of 80 and 46 on the next), and the run goes on to a byte-exact file. Ctrl-A then
// erases back along the second row only, as a PC's backspace stops at the start of its row: the
// first row stays on the screen, and the answer typed afresh shows on the second.
TEST_F(InetdDoor, MegabyteOfKeys) {
    TelnetCaller caller;
    ASSERT_TRUE(Call(caller));
    Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    ASSERT_TRUE(pty::PassPause(caller));
    ASSERT_TRUE(pty::AskedAndAnswered(caller, 1, a.Handle));
    ASSERT_TRUE(pty::WaitQuestion(caller, 2));
    long before = pty::ProcValue(Program(), "status", "VmHWM:");
    std::string keys(1 << 20, ' ');
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(caller.Send(keys)) << "the line stopped taking keys\n" << caller.Dump();
    ASSERT_TRUE(caller.Send("\x01" + a.FullName));
    const int length = static_cast<int>(a.FullName.size());
    EXPECT_TRUE(caller.WaitUntil(
        [&] {
            return caller.Row(2) == keys.substr(0, 80) && caller.Row(3) == a.FullName &&
                   caller.Cursor() == std::make_pair(length + 1, 3);
        },
        CallEnd))
        << caller.Dump();
    long after = pty::ProcValue(Program(), "status", "VmHWM:");
    EXPECT_LT(after - before, 1024) << "peak memory " << before << " kB, then " << after << " kB";
    caller.Send("\r");
    ASSERT_TRUE(pty::AnswerQuestions(caller, typed, 3));
    EXPECT_TRUE(caller.ReadToEnd(CallEnd));
    EXPECT_EQ(support::ReadFile(Work + "/" + a.Handle), pty::ApplicationFile(a));
    caller.Close();
    EXPECT_TRUE(EndedWith(Inetd.WaitExit(HangUpBound), 0));
}

}  // namespace
