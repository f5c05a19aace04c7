// A busy board: 200 lines at once, each caller in a terminal of their own and a folder of their
// own, all driven by one thread. Every application must reach its file byte for byte.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Application;
using pty::Millis;
using pty::Session;
using Clock = std::chrono::steady_clock;

constexpr int Lines = 200;
constexpr uint32_t Seed = 1995;
// Far above what the run takes, below the suite's limit for one test.
constexpr auto Bound = std::chrono::seconds(50);

// Code page 437 letters: the accented Latin ones and the Greek ones.
constexpr unsigned char Cp437Letters[] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E,
    0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA0, 0xA1, 0xA2,
    0xA3, 0xA4, 0xA5, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB,
};

// One caller: what they type, and what their file must hold.
struct Caller {
    std::vector<std::string> Typed;  // UTF-8, as the terminal sends it
    Application Wanted;              // code page 437 bytes, as the file holds them
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // A text of 0 to capacity characters: mostly printable ASCII, some code page 437 letters.
    std::string Text(size_t capacity, size_t least = 0, bool slash = true) {
        size_t n = least + rng_() % (capacity - least + 1);
        std::string bytes;
        while (bytes.size() < n) {
            unsigned char b = rng_() % 5 == 0
                                  ? Cp437Letters[rng_() % sizeof Cp437Letters]
                                  : static_cast<unsigned char>(0x20 + rng_() % 95);
            if (!slash && b == '/') continue;
            bytes += static_cast<char>(b);
        }
        return bytes;
    }
    int32_t Number() {
        switch (rng_() % 4) {
        case 0: return static_cast<int32_t>(rng_() % 100000);
        case 1: return -static_cast<int32_t>(rng_() % 40000);
        default: return static_cast<int32_t>(rng_());  // anywhere in 32 bits
        }
    }

    Caller Next() {
        Caller c;
        Application& a = c.Wanted;
        // The handle names a file in the caller's folder: no "/", and not "." or "..".
        a.Handle = Text(35, 1, false);
        if (a.Handle.find_first_not_of('.') == std::string::npos) a.Handle += "x";
        a.FullName = Text(35);
        a.City = Text(35);
        a.State = Text(20);
        a.Country = Text(35);
        int32_t zip = Number();
        a.Phone = Text(13);
        a.Reference1 = Text(45);
        a.Reference2 = Text(45);
        a.Reference3 = Text(45);
        a.Board1 = Text(45);
        a.Board2 = Text(45);
        a.Board3 = Text(45);
        int32_t n[5];
        for (int32_t& v : n) v = Number();
        a.ZipCode = zip;
        // Every number field keeps the whole 32-bit value.
        a.SystemMegs = n[0];
        a.PhoneLines = n[1];
        a.ModemSpeeds = n[2];
        a.MbWeek = n[3];
        a.HrsDay = n[4];
        auto t = [](const std::string& s) { return pty::Cp437ToUtf8(s); };
        c.Typed = {t(a.Handle),     t(a.FullName),   t(a.City),       t(a.State),
                   t(a.Country),    std::to_string(zip), t(a.Phone),  t(a.Reference1),
                   t(a.Reference2), t(a.Reference3), t(a.Board1),     t(a.Board2),
                   t(a.Board3)};
        for (int32_t v : n) c.Typed.push_back(std::to_string(v));
        return c;
    }

private:
    std::mt19937 rng_;
};

long PeakRssKb(pid_t pid) { return pty::ProcValue(pid, "status", "VmHWM:"); }

std::string Trimmed(const char* prompt) {
    std::string p = prompt;
    while (!p.empty() && p.back() == ' ') p.pop_back();
    return p;
}

TEST(Load, TwoHundredLinesAtOnceEachFileExact) {
    Generator gen(Seed);
    std::vector<Caller> callers;
    std::vector<std::unique_ptr<Session>> lines;
    for (int i = 0; i < Lines; ++i) {
        callers.push_back(gen.Next());
        lines.push_back(std::make_unique<Session>());
        lines.back()->WriteFile("quivet.add", pty::SmallAdvert);
    }
    std::vector<std::string> prompts;
    for (const char* p : pty::Prompts) prompts.push_back(Trimmed(p));

    auto start = Clock::now();
    for (auto& s : lines) ASSERT_TRUE(s->Start());

    // step 0: the pause; 1-18: that question; 19: all answered; 20: the run has ended.
    constexpr int Answered = pty::QuestionCount + 1, Ended = pty::QuestionCount + 2;
    std::vector<int> step(Lines, 0);
    std::vector<long> peakKb(Lines, -1);
    int ended = 0;
    while (ended < Lines && Clock::now() - start < Bound) {
        bool idle = true;
        for (int i = 0; i < Lines; ++i) {
            Session& s = *lines[static_cast<size_t>(i)];
            int& at = step[static_cast<size_t>(i)];
            if (at == Ended) continue;
            size_t before = s.BytesReceived();
            s.Pump(Millis{0});
            if (s.BytesReceived() != before) idle = false;
            if (!s.Running()) {
                at = Ended;
                ++ended;
                continue;
            }
            if (at == Answered) continue;
            bool ready = at == 0 ? s.HasText(1, 24, pty::PausePrompt) &&
                                       s.Cursor() == std::make_pair(1, 25)
                                 : s.Cursor() == std::make_pair(1, 2) &&
                                       s.Row(1) == prompts[static_cast<size_t>(at - 1)];
            if (!ready) continue;
            if (at == pty::QuestionCount) peakKb[static_cast<size_t>(i)] = PeakRssKb(s.Pid());
            s.Send(at == 0 ? std::string("\r")
                           : callers[static_cast<size_t>(i)].Typed[static_cast<size_t>(at - 1)] + "\r");
            ++at;
            idle = false;
        }
        if (idle) pty::AwaitAny(lines, pty::Millis{100});
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ended < Lines) {
        std::string where;
        int shown = -1;
        for (int i = 0; i < Lines; ++i) {
            int at = step[static_cast<size_t>(i)];
            if (at == Ended) continue;
            where += " " + std::to_string(i) + ":" + std::to_string(at);
            if (shown < 0) shown = i;
        }
        FAIL() << Lines - ended << " runs did not end within the bound; line:step" << where
               << "\nline " << shown << ":\n"
               << lines[static_cast<size_t>(shown)]->Dump();
    }

    int exact = 0;
    for (int i = 0; i < Lines; ++i) {
        Session& s = *lines[static_cast<size_t>(i)];
        const Application& a = callers[static_cast<size_t>(i)].Wanted;
        pty::Exit e = s.WaitExit();
        EXPECT_TRUE(e.Exited && e.Code == 0)
            << "line " << i << ": exit " << e.Code << " signal " << e.Signal << "\n" << s.Dump();
        EXPECT_EQ(step[static_cast<size_t>(i)], Ended);
        std::string file = s.ReadFile(pty::Cp437ToUtf8(a.Handle));
        EXPECT_EQ(file, pty::ApplicationFile(a)) << "line " << i;
        if (e.Exited && e.Code == 0 && file == pty::ApplicationFile(a)) ++exact;
        EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "") << "line " << i;
    }
    EXPECT_EQ(exact, Lines);

    std::vector<long> peaks;
    for (long kb : peakKb)
        if (kb > 0) peaks.push_back(kb);
    std::sort(peaks.begin(), peaks.end());
    long median = peaks.empty() ? 0 : peaks[peaks.size() / 2];
    long most = peaks.empty() ? 0 : peaks.back();
    printf("[ figures  ] %d lines, %d files exact, %.2f s wall, peak RSS per process: median %ld kB, "
           "largest %ld kB\n",
           Lines, exact, seconds, median, most);
    RecordProperty("lines", Lines);
    RecordProperty("exact", exact);
    RecordProperty("wall_ms", static_cast<int>(seconds * 1000));
    RecordProperty("peak_rss_median_kb", static_cast<int>(median));
    RecordProperty("peak_rss_largest_kb", static_cast<int>(most));
}

}  // namespace
