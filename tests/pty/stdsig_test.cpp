// The edges of the process the form runs in: every signal whose default would end it, the file
// size limit, and standard handles closed at start. Whatever comes, the terminal is handed back as
// it was found, and no answer vanishes behind a status of 0.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Session;

// Question 2 on the screen with "Ada" typed, after the handle Ace.
::testing::AssertionResult AtQuestionTwo(Session& s) {
    if (auto r = pty::PassPause(s); !r) return r;
    if (auto r = pty::AskedAndAnswered(s, 1, "Ace"); !r) return r;
    return pty::AskedAndAnswered(s, 2, "Ada", false);
}

struct DeadlyCase {
    bool InAdvert;  // else at question 2
    int Signal;
    const char* Name;
};

void PrintTo(const DeadlyCase& c, std::ostream* os) {
    *os << c.Name;
}

std::vector<DeadlyCase> DeadlyCases() {
    const std::pair<int, const char*> signals[] = {
        {SIGUSR1, "Usr1"},   {SIGUSR2, "Usr2"},     {SIGALRM, "Alrm"}, {SIGVTALRM, "Vtalrm"},
        {SIGPROF, "Prof"},   {SIGXCPU, "Xcpu"},     {SIGPWR, "Pwr"},   {SIGSYS, "Sys"},
        {SIGTRAP, "Trap"},   {SIGSTKFLT, "Stkflt"}, {SIGIO, "Io"},     {SIGRTMIN, "Rtmin"},
        {SIGRTMAX, "Rtmax"},
    };
    std::vector<DeadlyCase> v;
    for (bool advert : {true, false})
        for (auto [signo, name] : signals) v.push_back({advert, signo, name});
    return v;
}

std::string DeadlyName(const testing::TestParamInfo<DeadlyCase>& p) {
    return std::string(p.param.InAdvert ? "Advert" : "Question") + p.param.Name;
}

class DeadlySignal : public testing::TestWithParam<DeadlyCase> {
protected:
    void SetUp() override {
        pty::NoCoreFiles();
    }
};

TEST_P(DeadlySignal, HandsTheTerminalBackAndDiesOfTheSignal) {
    const DeadlyCase& c = GetParam();
    auto s = std::make_unique<Session>();
    s->WriteFile("quivet.add", c.InAdvert ? std::string_view(pty::LongAdvert()) : pty::SmallAdvert);
    ASSERT_TRUE(s->Start());
    if (c.InAdvert) {
        ASSERT_TRUE(pty::HoldInLongAdvert(*s));
        ASSERT_TRUE(pty::SignalAsOutputIsLetGo(*s, c.Signal));
    } else {
        ASSERT_TRUE(AtQuestionTwo(*s));
        s->Signal(c.Signal);
    }
    Exit e = s->WaitExit();
    ASSERT_FALSE(e.TimedOut) << s->Dump();
    EXPECT_FALSE(e.Exited) << "exited with " << e.Code;
    EXPECT_EQ(e.Signal, c.Signal);
    if (c.InAdvert) {
        EXPECT_NE(s->Find(pty::LongAdvertText).second, 0) << s->Dump();
        EXPECT_EQ(s->Find(pty::PausePrompt).second, 0) << s->Dump();
    } else {
        EXPECT_EQ(s->Row(1), "Please Enter Your Full Name") << s->Dump();
        EXPECT_EQ(s->Row(2), "Ada") << s->Dump();
    }
    pty::ExpectTerminalHandedBack(*s);
    size_t on = s->Raw().rfind("\x1b[?7h"), off = s->Raw().rfind("\x1b[?7l");
    EXPECT_TRUE(on != std::string::npos && (off == std::string::npos || on > off))
        << "autowrap left off";
}

INSTANTIATE_TEST_SUITE_P(Signals, DeadlySignal, testing::ValuesIn(DeadlyCases()), DeadlyName);

// A signal the parent ignored stays ignored: the run goes on to its normal end.
TEST(IgnoredSignal, StaysIgnored) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"sh", "-c", "trap '' USR1 ALRM; exec \"$0\""}));
    ASSERT_TRUE(AtQuestionTwo(*s));
    s->Signal(SIGUSR1);
    s->Signal(SIGALRM);
    pty::Application a = pty::SampleApplication();
    a.FullName = "Ada Byron";
    s->Send(" Byron\r");
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a), 3, 18));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << "\n" << s->Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s->ReadFile("Ace"), pty::ApplicationFile(a));
}

// Past the file size limit the write fails with EFBIG: a report and its code, not a silent death.
// The report goes to standard output, the terminal, which no file size limit touches.
TEST(FileSizeLimit, EndsWith27AndTheReport) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"sh", "-c", "ulimit -f 0; exec \"$0\""}));
    ASSERT_TRUE(pty::PassPause(*s));
    pty::Application a = pty::SampleApplication();
    ASSERT_GT(pty::ApplicationFile(a).size(), 128u) << "the answers must fill a block";
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a)));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << "\n" << s->Dump();
    EXPECT_EQ(e.Code, 27);
    bool reported = false;
    for (int r = 1; r <= s->Rows(); ++r) reported = reported || pty::IsReportRow(s->Row(r), 27);
    EXPECT_TRUE(reported) << s->Dump();
    EXPECT_TRUE(s->FileExists(a.Handle));
    EXPECT_EQ(s->ReadFile(a.Handle), "");
    pty::ExpectTerminalHandedBack(*s);
}

// Standard handles closed at start: /dev/null holds each one, so the program's own descriptors
// never take 0 to 2, and an empty handle (standard output) fails with EBADF instead of writing the
// answers into whatever took descriptor 1. With all three closed, no terminal is the caller's:
// the run ends at once with 1, and the terminal is left untouched.
struct ClosedCase {
    const char* Closing;  // the shell's redirections
    const char* Name;
    bool StdoutClosed;
    bool StderrClosed;
    bool EmptyHandle;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.Closing;
}

class ClosedHandles : public testing::TestWithParam<ClosedCase> {};

std::string LinkOf(pid_t pid, int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "" : target.string();
}

TEST_P(ClosedHandles, NothingLandsOnTheProgramsOwnDescriptors) {
    const ClosedCase& c = GetParam();
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"sh", "-c", std::string("exec \"$0\" ") + c.Closing}));
    pty::Application a = pty::SampleApplication();
    if (c.EmptyHandle) a.Handle = "";
    bool named = !c.EmptyHandle;
    Exit e;
    if (c.StdoutClosed && c.StderrClosed) {
        // Standard input is closed too: none of the three is the caller's terminal.
        e = s->WaitExit();
        ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "")
                              << "\n"
                              << s->Dump();
        EXPECT_EQ(e.Code, 1);
        EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
        named = false;
    } else {
        ASSERT_TRUE(pty::PassPause(*s));
        // Each closed handle is held by /dev/null.
        EXPECT_EQ(LinkOf(s->Pid(), 0), "/dev/null");
        if (c.StdoutClosed) {
            EXPECT_EQ(LinkOf(s->Pid(), 1), "/dev/null");
        }
        if (c.StderrClosed) {
            EXPECT_EQ(LinkOf(s->Pid(), 2), "/dev/null");
        }
        if (c.EmptyHandle && c.StdoutClosed) {
            // The create right after the handle fails; the report is lost with standard output.
            ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, ""));
            e = s->WaitExit();
            ASSERT_TRUE(e.Exited) << "signal " << e.Signal << "\n" << s->Dump();
            EXPECT_EQ(e.Code, 9);
            EXPECT_EQ(s->Find("Runtime error").second, 0) << s->Dump();
        } else {
            ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a)));
            e = s->WaitExit();
            ASSERT_TRUE(e.Exited) << "signal " << e.Signal << "\n" << s->Dump();
            EXPECT_EQ(e.Code, 0);
            if (named) {
                EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
            }
        }
    }
    // Nothing but the advert and the named application in the folder.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(s->WorkDir())) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "quivet.add" || (named && name == a.Handle)) << name;
        ++files;
    }
    EXPECT_EQ(files, named ? 2 : 1);
    pty::ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(
    Closed, ClosedHandles,
    testing::Values(ClosedCase{"<&- >&-", "InOutEmptyHandle", true, false, true},
                    ClosedCase{"<&- >&- 2>&-", "AllEmptyHandle", true, true, true},
                    ClosedCase{"<&- >&-", "InOutNamedHandle", true, false, false},
                    ClosedCase{"<&- >&- 2>&-", "AllNamedHandle", true, true, false},
                    ClosedCase{"<&-", "InEmptyHandle", false, false, true}),
    [](const testing::TestParamInfo<ClosedCase>& p) { return std::string(p.param.Name); });

}  // namespace
