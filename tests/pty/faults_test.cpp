// Faults injected into the file system calls of a complete run: each call the run makes on the
// advert or on the application file fails in turn, through strace's fault injection. Only calls
// on those two files are hit (strace -P), never the terminal's.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Exit;
using pty::Millis;
using pty::Options;
using pty::Session;

// strace stops the program at every system call: runs are slower than plain ones, more so under
// the sanitizers.
constexpr Millis SlowWait{20000};

// The command that runs the program with the fault: `calls` fail at their `when`-th use on
// `file` (a name in the work folder), as `inject` says; the calls on that file are logged to
// `log`, so a test can see that the fault was met.
std::vector<std::string> InjectFault(const Session& s, const std::string& file,
                                     const std::string& calls, int when,
                                     const std::string& inject, const std::string& log) {
    return {pty::Strace(),
            "-f",
            "-qq",
            "-o",
            log,
            "-E",
            pty::SanitizerOptions(),
            // The name as the program opens it, and the path its descriptors lead to.
            "-P",
            file,
            "-P",
            s.PathOf(file),
            "-e",
            "trace=" + calls,
            "-e",
            "inject=" + calls + ":" + inject + ":when=" + std::to_string(when)};
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The advert takes three reads of 128 bytes: 300 bytes, then Ctrl-Z.
std::string ThreeBlockAdvert() {
    std::string advert;
    for (int i = 0; advert.size() < 300; ++i)
        advert += "QUiVET COURiERS line " + std::to_string(i) + " of the advert\r\n";
    advert.resize(300);
    return advert + "\x1a";
}

const pty::Application Sample = pty::SampleApplication();
const std::string Content = pty::ApplicationFile(Sample);  // 391 bytes: four writes
const int Writes = static_cast<int>((Content.size() + 127) / 128);

enum class Target { Advert, Application };

struct Fault {
    std::string Name;
    Target File;
    std::string Calls;   // the strace set of calls that fails
    int When;            // its n-th use on the file
    std::string Inject;  // what strace makes of it
    int Code;            // the status the run must end with; 0: the run completes
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.Name; }

// What a run with the fault must leave: whether it reaches the pause and the credits, and the
// bytes of the application file (-1: no file at all).
struct Outcome {
    bool Pause;
    bool Credits;
    long Kept;
};

constexpr const char* OpenCalls = "open,openat,openat2";
constexpr const char* StatCalls = "%fstat";

Outcome Expected(const Fault& f) {
    const long all = static_cast<long>(Content.size());
    if (f.Code == 0) return {true, true, all};
    if (f.File == Target::Advert) return {false, false, -1};  // the advert is closed before the pause
    if (f.Calls == OpenCalls) return {true, false, -1};  // the create never ran
    if (f.Calls == StatCalls) return {true, false, 0};   // created, then refused
    if (f.Calls == "write") {
        // The blocks before the failing one are on disk; the stop writes out what the form put
        // into the stream after it, which is nothing: the failure ended the line.
        return {true, f.When == Writes, static_cast<long>(f.When - 1) * 128};
    }
    return {true, true, all};  // the close: everything was written before it failed
}

// Each call on each file fails once, with one error number; what each number becomes is
// DiskErrorCode's (tests/unit/disk_test.cpp), so the numbers vary only to show that each call's
// own reaches the status.
std::vector<Fault> Faults() {
    std::vector<Fault> v;
    auto add = [&](std::string name, Target t, std::string calls, int when, std::string inject,
                   int code) { v.push_back({std::move(name), t, std::move(calls), when, std::move(inject), code}); };
    // The advert: open, each of its three reads, close.
    add("AdvertOpenEACCES", Target::Advert, OpenCalls, 1, "error=EACCES", 13);
    add("AdvertRead1EIO", Target::Advert, "read", 1, "error=EIO", 162);
    add("AdvertRead2EISDIR", Target::Advert, "read", 2, "error=EISDIR", 21);
    add("AdvertRead3ENODEV", Target::Advert, "read", 3, "error=ENODEV", 152);
    add("AdvertCloseENOSPC", Target::Advert, "close", 1, "error=ENOSPC", 28);
    // The application file: create, its type, each write, close.
    add("ApplicationOpenENAMETOOLONG", Target::Application, OpenCalls, 1, "error=ENAMETOOLONG", 36);
    add("ApplicationStatEOVERFLOW", Target::Application, StatCalls, 1, "error=EOVERFLOW", 75);
    const std::pair<const char*, int> writeErrors[] = {
        {"ENOSPC", 28}, {"EIO", 162}, {"EFBIG", 27}, {"EDQUOT", 122}};
    for (int when = 1; when <= Writes; ++when) {
        std::string n = std::to_string(when);
        auto [e, code] = writeErrors[static_cast<size_t>(when - 1) % std::size(writeErrors)];
        add("ApplicationWrite" + n + e, Target::Application, "write", when,
            std::string("error=") + e, code);
        // A disk that takes part of a block is full.
        add("ApplicationWrite" + n + "Short", Target::Application, "write", when, "retval=5",
            101);
    }
    add("ApplicationLastWriteTakesNothing", Target::Application, "write", Writes, "retval=0", 101);
    add("ApplicationCloseEIO", Target::Application, "close", 1, "error=EIO", 162);
    // A call cut short by a signal is made again and never reported.
    add("AdvertOpenInterrupted", Target::Advert, OpenCalls, 1, "error=EINTR", 0);
    for (int when = 1; when <= 3; ++when)
        add("AdvertRead" + std::to_string(when) + "Interrupted", Target::Advert, "read", when,
            "error=EINTR", 0);
    add("AdvertCloseInterrupted", Target::Advert, "close", 1, "error=EINTR", 0);
    add("ApplicationOpenInterrupted", Target::Application, OpenCalls, 1, "error=EINTR", 0);
    add("ApplicationStatInterrupted", Target::Application, StatCalls, 1, "error=EINTR", 0);
    for (int when = 1; when <= Writes; ++when)
        add("ApplicationWrite" + std::to_string(when) + "Interrupted", Target::Application,
            "write", when, "error=EINTR", 0);
    add("ApplicationCloseInterrupted", Target::Application, "close", 1, "error=EINTR", 0);
    return v;
}

class FileFault : public testing::TestWithParam<Fault> {};

TEST_P(FileFault, EndsWithItsCodeAndKeepsWhatTheStopPromises) {
    if (pty::Strace().empty()) GTEST_SKIP() << pty::NoStrace;
    const Fault& f = GetParam();
    const Outcome want = Expected(f);
    Options o;
    o.RedirectStdout = true;  // the report, byte for byte
    o.RedirectStderr = true;  // strace's own remarks
    Session s(o);
    s.WriteFile("quivet.add", ThreeBlockAdvert());
    const std::string file = f.File == Target::Advert ? "quivet.add" : Sample.Handle;
    const std::string log = s.PathOf("../strace.log");
    ASSERT_TRUE(s.StartThrough(InjectFault(s, file, f.Calls, f.When, f.Inject, log)));

    bool paused = s.WaitText(1, 24, pty::PausePrompt, SlowWait) && s.WaitCursor(1, 25);
    EXPECT_EQ(paused, want.Pause) << s.Dump();
    if (paused) {
        // The whole run typed ahead: the form takes one line per question.
        std::string keys = "\r";
        for (const std::string& answer : pty::TypedAnswers(Sample)) keys += answer + "\r";
        s.Send(keys);
    }
    Exit e = s.WaitExit(SlowWait);
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", timed out" : "") << "\n"
                          << s.Dump() << "strace: " << s.Stderr();
    EXPECT_EQ(e.Code, f.Code) << s.Dump() << "strace: " << s.Stderr();

    // The fault was met exactly once: a fault that never fired proves nothing.
    std::string trace = support::ReadFile(log);
    EXPECT_EQ(Count(trace, "(INJECTED)"), 1) << trace;

    if (f.Code == 0) {
        EXPECT_EQ(s.Stdout(), "");
    } else {
        EXPECT_TRUE(pty::IsReportBytes(s.Stdout(), f.Code)) << "stdout: " << s.Stdout();
    }
    bool credits = s.HasText(35, 15, "Coded By Wexlar") && s.HasText(30, 16, "For QUiVET COURiERS 1995");
    EXPECT_EQ(credits, want.Credits) << s.Dump();
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");

    if (want.Kept < 0) {
        EXPECT_FALSE(s.FileExists(Sample.Handle));
    } else {
        ASSERT_TRUE(s.FileExists(Sample.Handle));
        EXPECT_EQ(s.ReadFile(Sample.Handle), Content.substr(0, static_cast<size_t>(want.Kept)))
            << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FileFault, testing::ValuesIn(Faults()),
                         [](const auto& p) { return p.param.Name; });

// A stop request that arrives while the application file is being written, with the call cut
// short (EINTR) and made again, or with the call going through: the request ends the run with 255
// and no report, and the file keeps every byte the form had put into the stream by then.
struct LateStop {
    std::string Name;
    std::string Calls;
    int When;
    bool Interrupted;
    int Signal;
};

void PrintTo(const LateStop& c, std::ostream* os) { *os << c.Name; }

class StopWhileWriting : public testing::TestWithParam<LateStop> {};

TEST_P(StopWhileWriting, EndsWith255AndLosesNothing) {
    if (pty::Strace().empty()) GTEST_SKIP() << pty::NoStrace;
    const LateStop& c = GetParam();
    Options o;
    o.RedirectStdout = true;
    o.RedirectStderr = true;
    Session s(o);
    s.WriteFile("quivet.add", pty::SmallAdvert);
    const std::string log = s.PathOf("../strace.log");
    std::string inject = std::string(c.Interrupted ? "error=EINTR:" : "") +
                         "signal=" + std::to_string(c.Signal);
    ASSERT_TRUE(s.StartThrough(InjectFault(s, Sample.Handle, c.Calls, c.When, inject, log)));
    ASSERT_TRUE(s.WaitText(1, 24, pty::PausePrompt, SlowWait) && s.WaitCursor(1, 25)) << s.Dump();
    std::string keys = "\r";
    for (const std::string& answer : pty::TypedAnswers(Sample)) keys += answer + "\r";
    s.Send(keys);
    Exit e = s.WaitExit(SlowWait);
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", timed out" : "") << "\n"
                          << s.Dump();
    std::string trace = support::ReadFile(log);
    ASSERT_NE(trace.find("--- SIG"), std::string::npos) << "no signal delivered\n" << trace;
    if (c.Interrupted) {
        EXPECT_EQ(Count(trace, "(INJECTED)"), 1) << trace;
    }
    EXPECT_EQ(e.Code, 255) << "a stop request that came before the end was ignored\n" << trace;
    EXPECT_EQ(s.Stdout(), "");
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    // The stream had been handed at least the bytes of the write the request met.
    std::string kept = s.ReadFile(Sample.Handle);
    size_t atLeast = c.Calls == "close" ? Content.size()
                                        : std::min(Content.size(), static_cast<size_t>(c.When) * 128);
    EXPECT_GE(kept.size(), atLeast) << "bytes the form had put into the stream were lost\n"
                                    << trace;
    EXPECT_EQ(kept, Content.substr(0, kept.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StopWhileWriting,
    testing::Values(LateStop{"FirstWriteInterrupted", "write", 1, true, SIGTERM},
                    LateStop{"LastWriteInterrupted", "write", Writes, true, SIGHUP},
                    LateStop{"CloseInterrupted", "close", 1, true, SIGINT},
                    LateStop{"FirstWrite", "write", 1, false, SIGQUIT},
                    LateStop{"LastWrite", "write", Writes, false, SIGTERM},
                    LateStop{"Close", "close", 1, false, SIGHUP}),
    [](const auto& p) { return p.param.Name; });

}  // namespace
