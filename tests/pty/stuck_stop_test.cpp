// A stop whose output cannot leave: the application going to a standard output that takes
// nothing (a pipe whose reader never reads, a terminal that reads nothing), or an error report
// with nowhere to go. The stop still ends within its bound (2 s in all) with its own status and
// gives the terminal back; what cannot be written is lost, never waited for without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Millis;
using pty::Options;
using pty::Session;
using Clock = std::chrono::steady_clock;

// The program's own bound on a stop's waits, and room for a loaded machine (a wait twice over
// takes 4 s and fails).
constexpr Millis StopBound{2000};
constexpr Millis Margin{1500};
// How long a stuck program is given before the test calls it stuck for good.
constexpr Millis GiveUp = StopBound * 3;

// A pipe filled to the brim, its reader held open and never read: the first write to it blocks.
// The write end is blocking, as a shell's pipe is.
class FullPipe {
  public:
    FullPipe() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        static const std::string chunk(4096, 'f');
        while (write(fds_[1], chunk.data(), chunk.size()) > 0) {
        }
        while (write(fds_[1], "f", 1) > 0) {
        }
        full_ = errno == EAGAIN && fcntl(fds_[1], F_SETFL, 0) == 0;
    }
    ~FullPipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    bool Full() const { return full_; }
    int WriteEnd() const { return fds_[1]; }
    // Once the program holds the write end, it is the only writer.
    void CloseWriteEnd() {
        close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
    bool full_ = false;
};

bool Ended(const Session& s) {
    char state = s.ProcessState();
    return state == 'Z' || state == '?';
}

// Waits, reading nothing, for the process to end or GiveUp to pass; returns the time it took.
Millis TimeToEnd(const Session& s, Clock::time_point from) {
    s.WaitEnded(GiveUp - std::chrono::duration_cast<Millis>(Clock::now() - from));
    return std::chrono::duration_cast<Millis>(Clock::now() - from);
}

void ExpectEndedInBound(Millis took, const char* what) {
    printf("[ figures  ] %s ended after %lld ms\n", what, static_cast<long long>(took.count()));
    EXPECT_LT(took, StopBound + Margin) << what;
}

// The answers of a run with an empty handle, so that the application goes to standard output.
pty::Application ToStandardOutput() {
    pty::Application a = pty::SampleApplication();
    a.Handle = "";
    return a;
}

// A stop request: the Ctrl-C key (signal 0) or a stop signal.
struct StopRequest {
    const char* Name;
    int Signal;
};

void PrintTo(const StopRequest& r, std::ostream* os) {
    *os << r.Name;
}

// The key (seen only through the real tick that cuts the write short) and a signal (a real
// EINTR); every request is checked on the fake terminal and clock (tests/unit/timing_test.cpp).
constexpr StopRequest Requests[] = {{"CtrlCKey", 0}, {"Term", SIGTERM}};

void Request(Session& s, const StopRequest& r) {
    if (r.Signal == 0) {
        s.Send("\x03");
    } else {
        s.Signal(r.Signal);
    }
}

// Standard output a full pipe: after the last answer the program is stuck writing the
// application, while the terminal still reads. A Ctrl-C key or a stop signal ends it.
class StuckApplicationPipe : public testing::TestWithParam<StopRequest> {};

TEST_P(StuckApplicationPipe, StopEndsInItsBoundAndGivesTheTerminalBack) {
    FullPipe pipe;
    ASSERT_TRUE(pipe.Full());
    Options o;
    o.StdoutFd = pipe.WriteEnd();
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    ASSERT_TRUE(s->Start());
    pipe.CloseWriteEnd();
    ASSERT_TRUE(pty::PassPause(*s));
    const std::vector<std::string> typed = pty::TypedAnswers(ToStandardOutput());
    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 1, pty::QuestionCount - 1));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, pty::QuestionCount, typed.back(), false));
    // Asleep once it has read the last Enter: nothing is left but the write to the pipe.
    const long read = s->BytesRead();
    s->Send("\r");
    ASSERT_TRUE(s->WaitUntil([&] { return s->BytesRead() > read && s->ProcessState() == 'S'; }))
        << "state " << s->ProcessState() << "\n"
        << s->Dump();
    s->Settle();
    ASSERT_TRUE(s->Running());
    ASSERT_EQ(s->Find("Coded By Wexlar").second, 0) << "the credits came: nothing blocked\n"
                                                    << s->Dump();

    const auto start = Clock::now();
    Request(*s, GetParam());
    // The terminal reads on meanwhile: the program's restore must not wait for the pipe either.
    ASSERT_TRUE(s->WaitUntil([&] { return Ended(*s) || !s->Running(); }, GiveUp))
        << "still running after " << GiveUp.count() << " ms\n"
        << s->Dump();
    ExpectEndedInBound(std::chrono::duration_cast<Millis>(Clock::now() - start),
                       "stop with the application stuck in a pipe");
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << (e.TimedOut ? "timed out" : "signal ") << e.Signal;
    EXPECT_EQ(e.Code, 255);
    pty::ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Stops, StuckApplicationPipe, testing::ValuesIn(Requests),
                         [](const testing::TestParamInfo<StopRequest>& p) {
                             return std::string(p.param.Name);
                         });

// Standard output the terminal itself, which reads nothing and whose output is held: every
// write to it blocks, the application's to standard output too. The answers all come in one
// packet, so the program reaches the application with no screen update in between.
TEST(StuckApplicationTerminal, StopEndsInItsBoundAndGivesTheTerminalBack) {
    pty::Application a = ToStandardOutput();
    // Short answers, so that the whole run fits in one read.
    char letter = 'A';
    for (std::string* text : {&a.FullName, &a.City, &a.State, &a.Country, &a.Phone, &a.Reference1,
                              &a.Reference2, &a.Reference3, &a.Board1, &a.Board2, &a.Board3})
        *text = std::string(1, letter++);
    std::string keys;
    for (const std::string& answer : pty::TypedAnswers(a)) keys += answer + "\r";
    // The program reads at most 256 bytes at a time.
    ASSERT_LT(keys.size(), 256u);

    auto s = pty::Begin();
    ASSERT_TRUE(pty::PassPause(*s));
    s->PauseReading();
    ASSERT_TRUE(s->HoldOutput());
    const long read = s->BytesRead();
    s->Send(keys);
    // Asleep once it has read every key: nothing is left but the writes of the application.
    auto tookEveryKey = [&] {
        return s->BytesRead() >= read + static_cast<long>(keys.size()) && s->ProcessState() == 'S';
    };
    ASSERT_TRUE(s->WaitUntil(tookEveryKey))
        << "state " << s->ProcessState() << ", " << s->BytesRead() - read << " bytes read";

    const auto start = Clock::now();
    s->Signal(SIGTERM);
    const Millis took = TimeToEnd(*s, start);
    ExpectEndedInBound(took, "stop with the application stuck on a held terminal");
    ASSERT_TRUE(Ended(*s)) << "still running after " << GiveUp.count() << " ms";
    ASSERT_TRUE(s->ReleaseOutput());
    s->ResumeReading();
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << (e.TimedOut ? "timed out" : "signal ") << e.Signal;
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

// No advert (2, with a report), and standard output a full pipe: the report cannot be written
// and is lost; the run still ends with its status.
TEST(StuckReport, IsLostAndTheRunEndsWithItsStatus) {
    FullPipe pipe;
    ASSERT_TRUE(pipe.Full());
    Options o;
    o.StdoutFd = pipe.WriteEnd();
    Session s(o);
    const auto start = Clock::now();
    ASSERT_TRUE(s.Start());
    pipe.CloseWriteEnd();
    ASSERT_TRUE(s.WaitUntil([&] { return Ended(s) || !s.Running(); }, GiveUp))
        << "still running after " << GiveUp.count() << " ms\n"
        << s.Dump();
    ExpectEndedInBound(std::chrono::duration_cast<Millis>(Clock::now() - start),
                       "a run with its report stuck in a pipe");
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << (e.TimedOut ? "timed out" : "signal ") << e.Signal;
    EXPECT_EQ(e.Code, 2);
    pty::ExpectTerminalHandedBack(s);
}

}  // namespace
