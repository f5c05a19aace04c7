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

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Exit;
using pty::Options;
using pty::Session;

// The run ended by itself with `code`, its report (none for 255) on row 1 and the terminal as
// it was.
void ExpectStopped(Session& s, int code) {
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "") << "\n"
                          << s.Dump();
    EXPECT_EQ(e.Code, code) << s.Dump();
    if (code != 255) {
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

}  // namespace
