// How the run's two files are opened: no open waits, a stop request is acted on inside a call it
// interrupts, the handle stays in the folder on every kernel, the advert is never the handle's
// victim, and two runs never write one file at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Exit;
using pty::Millis;
using pty::Options;
using pty::Session;

// The run ended by itself with `code`, its report (none for 0 and 255) on row 1 and the terminal as
// it was.
void ExpectStopped(Session& s, int code) {
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "") << "\n"
                          << s.Dump();
    EXPECT_EQ(e.Code, code) << s.Dump();
    if (code != 0 && code != 255) {
        EXPECT_TRUE(pty::IsReportRow(s.Row(1), code)) << s.Dump();
    }
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
}

// A handle naming a FIFO that nobody reads, directly or through a symlink inside the folder:
// the create fails at once with ENXIO (152) instead of waiting for a reader.
TEST(NoOpenWaits, HandleNamingAFifoWithNoReaderStopsWith152) {
    for (const char* handle : {"pipe", "link"}) {
        SCOPED_TRACE(handle);
        auto s = pty::WithAdvert(pty::SmallAdvert);
        ASSERT_EQ(mkfifo(s->PathOf("pipe").c_str(), 0600), 0);
        std::filesystem::create_symlink("pipe", s->PathOf("link"));
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(pty::PassPause(*s));
        ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, handle));
        ExpectStopped(*s, 152);
    }
}

// An advert that is a FIFO with no writer reads as empty: the pause prompt follows at once.
TEST(NoOpenWaits, AdvertFifoWithNoWriterShowsNothing) {
    auto s = std::make_unique<Session>();
    ASSERT_EQ(mkfifo(s->PathOf("quivet.add").c_str(), 0600), 0);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    for (int r = 1; r <= 23; ++r) EXPECT_EQ(s->Row(r), "") << s->Dump();
    s->Signal(SIGTERM);
    ExpectStopped(*s, 255);
}

// An advert FIFO whose writer holds it open and sends nothing keeps the run waiting in its read;
// each stop request, and the caller hanging up, ends the run there with 255, the terminal
// restored.
TEST(NoOpenWaits, StopRequestEndsARunWaitingInARead) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, 0}) {
        SCOPED_TRACE(signo == 0 ? std::string("hang-up") : std::to_string(signo));
        auto s = std::make_unique<Session>();
        const std::string fifo = s->PathOf("quivet.add");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int writer = open(fifo.c_str(), O_RDWR);  // a writer that never writes
        ASSERT_GE(writer, 0);
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(s->WaitUntil([&] { return s->ProcessState() == 'S'; }));
        s->Settle();
        ASSERT_TRUE(s->Running());
        if (signo == 0) {
            s->HangUp();
            Exit e = s->WaitExit();
            EXPECT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "");
            EXPECT_EQ(e.Code, 255);
        } else {
            s->Signal(signo);
            ExpectStopped(*s, 255);
        }
        close(writer);
    }
}

// The advert is the program's own name, not the caller's: it may be a symlink to a file
// anywhere (nodes of a board sharing one advert), absolute or relative.
TEST(AdvertName, MayBeASymlinkLeadingAnywhere) {
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute link" : "relative link");
        auto s = std::make_unique<Session>();
        support::WriteFile(s->PathOf("../shared.add"), "SHARED ADVERT\r\n\x1a");
        std::filesystem::create_symlink(absolute ? s->PathOf("../shared.add") : "../shared.add",
                                        s->PathOf("quivet.add"));
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
        EXPECT_TRUE(s->HasText(1, 1, "SHARED ADVERT")) << s->Dump();
        s->Signal(SIGTERM);
        ExpectStopped(*s, 255);
    }
}

// Runs the program with openat2 failing as `error` says, on every call.
std::vector<std::string> WithoutOpenat2(const Session& s, const std::string& error) {
    return {
        pty::Strace(),           "-f", "-qq",           "-o", s.PathOf("../strace.log"),      "-E",
        pty::SanitizerOptions(), "-e", "trace=openat2", "-e", "inject=openat2:error=" + error};
}

// Where the kernel has no openat2 (ENOSYS) or a sandbox forbids it (EPERM), the handle is still
// held in the folder: through a symlink to a folder outside nothing is created there (EXDEV, 18),
// and a plain handle is written as ever.
TEST(HandleWithoutOpenat2, StaysInTheFolder) {
    if (pty::Strace().empty()) GTEST_SKIP() << pty::NoStrace;
    const pty::Application sample = pty::SampleApplication();
    for (const char* error : {"ENOSYS", "EPERM"}) {
        for (bool escape : {true, false}) {
            SCOPED_TRACE(std::string(error) + (escape ? ": lnk/ace" : ": plain"));
            Options o;
            o.RedirectStderr = true;
            Session s(o);
            s.WriteFile("quivet.add", pty::SmallAdvert);
            std::filesystem::create_directory(s.PathOf("../outside"));
            std::filesystem::create_symlink(s.PathOf("../outside"), s.PathOf("lnk"));
            ASSERT_TRUE(s.StartThrough(WithoutOpenat2(s, error)));
            ASSERT_TRUE(s.WaitText(1, 24, pty::PausePrompt, Millis{20000})) << s.Dump();
            pty::Application a = sample;
            if (escape) a.Handle = "lnk/ace";
            std::string keys = "\r";
            for (const std::string& answer : pty::TypedAnswers(a)) keys += answer + "\r";
            s.Send(keys);
            Exit e = s.WaitExit(Millis{20000});
            ASSERT_TRUE(e.Exited) << s.Dump() << s.Stderr();
            std::string trace = support::ReadFile(s.PathOf("../strace.log"));
            EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
            if (escape) {
                EXPECT_EQ(e.Code, 18) << s.Dump();
                EXPECT_TRUE(pty::IsReportRow(s.Row(1), 18)) << s.Dump();
                EXPECT_TRUE(std::filesystem::is_empty(s.PathOf("../outside")));
            } else {
                EXPECT_EQ(e.Code, 0) << s.Dump();
                EXPECT_EQ(s.ReadFile(a.Handle), pty::ApplicationFile(a));
            }
        }
    }
}

// A handle that leads to the advert itself, by its name or a link, is refused with EACCES (13)
// before anything is emptied: a caller cannot destroy the group's advert.
TEST(HandleNamingTheAdvert, IsRefusedAndTheAdvertKept) {
    for (const char* handle : {"quivet.add", "./quivet.add", "alias"}) {
        SCOPED_TRACE(handle);
        auto s = pty::WithAdvert(pty::SmallAdvert);
        std::filesystem::create_symlink("quivet.add", s->PathOf("alias"));
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(pty::PassPause(*s));
        ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, handle));
        ExpectStopped(*s, 13);
        EXPECT_EQ(s->ReadFile("quivet.add"), pty::SmallAdvert);
    }
}

// Two runs answering the same handle at once: the second finds the file locked and stops at
// once with EWOULDBLOCK (11), leaving the first run's file alone; a run after the first has
// ended empties and writes the file as ever. The runs share the file through a hard link, each
// in its own folder.
TEST(SameHandleTwice, TheSecondRunStopsAndTheFirstKeepsItsFile) {
    const pty::Application a = pty::SampleApplication();
    pty::Application b = a;
    b.FullName = "Second Caller";
    auto first = pty::WithAdvert(pty::SmallAdvert);
    first->WriteFile(a.Handle, "an older application");
    auto linkedRun = [&] {
        auto s = pty::WithAdvert(pty::SmallAdvert);
        EXPECT_EQ(link(first->PathOf(a.Handle).c_str(), s->PathOf(a.Handle).c_str()), 0);
        return s;
    };
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(pty::PassPause(*first));
    const std::vector<std::string> typedA = pty::TypedAnswers(a);
    ASSERT_TRUE(pty::AnswerQuestions(*first, typedA, 1, 1));
    ASSERT_TRUE(pty::WaitQuestion(*first, 2));
    EXPECT_EQ(first->ReadFile(a.Handle), "");

    auto second = linkedRun();
    ASSERT_TRUE(second->Start());
    ASSERT_TRUE(pty::PassPause(*second));
    ASSERT_TRUE(pty::AskedAndAnswered(*second, 1, b.Handle));
    ExpectStopped(*second, 11);

    ASSERT_TRUE(pty::AnswerQuestions(*first, typedA, 2));
    ExpectStopped(*first, 0);
    EXPECT_EQ(first->ReadFile(a.Handle), pty::ApplicationFile(a));

    auto third = linkedRun();
    ASSERT_TRUE(third->Start());
    ASSERT_TRUE(pty::PassPause(*third));
    ASSERT_TRUE(pty::AnswerQuestions(*third, pty::TypedAnswers(b)));
    ExpectStopped(*third, 0);
    EXPECT_EQ(first->ReadFile(a.Handle), pty::ApplicationFile(b));
}

}  // namespace
