// Hostile input: adverts of every byte value and of 100 MB, handles made of every printable byte or
// leading out of the folder, answers past the line limit, a paste of 10 000 keys, and a whole run
// typed while the advert is still being drawn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Application;
using pty::Exit;
using pty::Millis;
using pty::Session;
using support::FilesIn;
using Clock = std::chrono::steady_clock;

// Long adverts and many runs at once: generous, so only a hang fails.
constexpr Millis LongWait{45000};

const std::string Prompt(pty::PausePrompt);

// The keys of a whole run typed at once: Enter for the pause, then one line per answer.
std::string WholeRun(const std::vector<std::string>& typed) {
    std::string keys = "\r";
    for (const std::string& answer : typed) keys += answer + "\r";
    return keys;
}

// Starts every session, types each one's keys ahead as soon as its pause prompt stands, and pumps
// them all, one after another, until every run has ended. Returns false when the wait ran out.
bool RunAll(std::vector<std::unique_ptr<Session>>& runs, const std::vector<std::string>& keys,
            Millis bound = LongWait) {
    for (auto& s : runs)
        if (!s->Start()) return false;
    std::vector<bool> typed(runs.size(), false);
    size_t ended = 0;
    auto deadline = Clock::now() + bound;
    while (ended < runs.size() && Clock::now() < deadline) {
        ended = 0;
        bool idle = true;
        for (size_t i = 0; i < runs.size(); ++i) {
            Session& s = *runs[i];
            if (!s.Running()) {
                ++ended;
                continue;
            }
            size_t before = s.BytesReceived();
            s.Pump(Millis{0});
            if (s.BytesReceived() != before) idle = false;
            if (!typed[i] && s.HasText(1, 24, Prompt) && s.Cursor() == std::make_pair(1, 25)) {
                s.Send(keys[i]);
                typed[i] = true;
                idle = false;
            }
        }
        if (idle) pty::AwaitAny(runs, Millis{100});
    }
    return ended == runs.size();
}


// Each byte value alone, a hundred times over, as the whole advert: every glyph stands where the
// console puts it, the bytes that act move the cursor or ring, Ctrl-Z ends it, and the pause
// follows. All 256 runs at once.
TEST(BadAdvert, EveryByteValueAHundredTimes) {
    std::vector<std::unique_ptr<Session>> runs;
    for (int b = 0; b < 256; ++b) {
        runs.push_back(std::make_unique<Session>());
        runs.back()->WriteFile("quivet.add", std::string(100, static_cast<char>(b)));
    }
    for (auto& s : runs) ASSERT_TRUE(s->Start());
    for (int b = 0; b < 256; ++b) {
        Session& s = *runs[static_cast<size_t>(b)];
        SCOPED_TRACE("byte " + std::to_string(b));
        ASSERT_TRUE(s.WaitText(1, 24, Prompt, LongWait) && s.WaitCursor(1, 25)) << s.Dump();
        // Bell, backspace, line feed and carriage return act; Ctrl-Z ends the advert at once.
        bool drawn = b != 7 && b != 8 && b != 10 && b != 13 && b != 26;
        std::string glyph = pty::Utf8(pty::Cp437(static_cast<unsigned char>(b)));
        std::string row1, row2;
        for (int i = 0; i < 80; ++i) row1 += glyph;
        for (int i = 0; i < 20; ++i) row2 += glyph;
        auto trim = [](std::string r) {
            while (!r.empty() && r.back() == ' ') r.pop_back();
            return r;
        };
        EXPECT_EQ(s.Row(1), drawn ? trim(row1) : "") << s.Dump();
        EXPECT_EQ(s.Row(2), drawn ? trim(row2) : "") << s.Dump();
        for (int r = 3; r <= 23; ++r) EXPECT_EQ(s.Row(r), "") << s.Dump();
        EXPECT_EQ(s.Row(24), Prompt) << s.Dump();
        if (drawn && glyph != " ") {
            EXPECT_EQ(s.At(80, 1).Fg, 15);
            EXPECT_EQ(s.At(20, 2).Fg, 15);
        }
        if (b == 7) {
            EXPECT_GE(s.Bells(), 1);
        }
    }
    // Each one still takes its keys: Enter leads to the first question.
    for (auto& s : runs) s->Send("\r");
    for (int b = 0; b < 256; ++b)
        EXPECT_TRUE(pty::WaitQuestion(*runs[static_cast<size_t>(b)], 1)) << "byte " << b;
}

// 100 MB, nearly all zero bytes (shown as blanks), made as a sparse file in an instant; a line at
// the end shows that all of it was read.
TEST(BadAdvert, HundredMegabytesReachThePause) {
    Session s;
    const std::string tail = "\r\nTHE END\r\n\r\n";
    const off_t size = 100L * 1024 * 1024;
    {
        int fd = open(s.PathOf("quivet.add").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "FIRST", 5, 0), 5);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    auto start = Clock::now();
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.WaitText(1, 24, Prompt, LongWait) && s.WaitCursor(1, 25)) << s.Dump();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.Settle();
    for (int r = 1; r <= 22; ++r) EXPECT_EQ(s.Row(r), "") << s.Dump();
    EXPECT_EQ(s.Row(23), "THE END") << s.Dump();
    EXPECT_EQ(s.Row(24), Prompt) << s.Dump();
    printf("[ figures  ] 100 MB advert to the pause in %.2f s, %zu bytes to the terminal\n", seconds,
           s.BytesReceived());
    RecordProperty("advert_100mb_ms", static_cast<int>(seconds * 1000));
    s.Send("\r");
    EXPECT_TRUE(pty::WaitQuestion(s, 1));
}

// A complete run for each handle; the file must bear the handle's name, in UTF-8, and its line.
struct HandleRun {
    std::string Handle;   // code page 437 bytes
    std::string OnDisk;   // the name the file must have, relative to the work folder
};

// Handles of 35 characters, each made of one printable byte: all of ASCII but "/", and every
// code page 437 character from 127 up (127 is the house ⌂, typed as its glyph, while the DEL key
// erases). Also blanks at either end, runs of dots, a sub-folder.
std::vector<HandleRun> HandleRuns() {
    std::vector<HandleRun> v;
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b == '/') continue;  // a folder separator
        std::string handle(35, static_cast<char>(b));
        v.push_back({handle, pty::Cp437ToUtf8(handle)});
    }
    // Every printable ASCII byte but "/" in three handles.
    std::string all;
    for (int b = 0x20; b <= 0x7E; ++b)
        if (b != '/') all += static_cast<char>(b);
    for (size_t at = 0; at < all.size(); at += 35) {
        std::string handle = all.substr(at, 35);
        v.push_back({handle, handle});
    }
    for (std::string handle :
         {std::string(" blanks around "), std::string("..."), std::string(". ."),
          std::string("sub/ace"), std::string("sub/../back"), std::string("a\177b"),
          std::string("J\x94rg \x8erger \xa5\xe1\xe2\xe3"),
          std::string("\xc9\xcd\xbb \xba\xb0\xb1\xb2\xdb\xba \xc8\xcd\xbc")})
        v.push_back({handle, handle == "sub/../back" ? "back" : pty::Cp437ToUtf8(handle)});
    return v;
}

TEST(BadHandle, EveryPrintableByteNamesItsFile) {
    std::vector<HandleRun> cases = HandleRuns();
    std::vector<std::unique_ptr<Session>> runs;
    std::vector<std::string> keys;
    for (const HandleRun& c : cases) {
        runs.push_back(std::make_unique<Session>());
        runs.back()->WriteFile("quivet.add", pty::SmallAdvert);
        std::filesystem::create_directory(runs.back()->PathOf("sub"));
        Application a = pty::SampleApplication();
        a.Handle = c.Handle;
        std::vector<std::string> typed = pty::TypedAnswers(a);
        typed[0] = pty::Cp437ToUtf8(c.Handle);
        keys.push_back(WholeRun(typed));
    }
    ASSERT_TRUE(RunAll(runs, keys)) << "not every run ended";
    int named = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        Session& s = *runs[i];
        Application a = pty::SampleApplication();
        a.Handle = cases[i].Handle;
        SCOPED_TRACE("handle \"" + pty::Cp437ToUtf8(cases[i].Handle) + "\"");
        Exit e = s.WaitExit();
        ASSERT_TRUE(e.Exited) << s.Dump();
        EXPECT_EQ(e.Code, 0) << s.Dump();
        EXPECT_EQ(s.ReadFile(cases[i].OnDisk), pty::ApplicationFile(a));
        std::set<std::string> want = {"quivet.add", "sub"};
        if (cases[i].OnDisk.find('/') == std::string::npos) want.insert(cases[i].OnDisk);
        EXPECT_EQ(FilesIn(s.WorkDir()), want);
        if (s.ReadFile(cases[i].OnDisk) == pty::ApplicationFile(a)) ++named;
    }
    RecordProperty("handles", named);
}

// Handles that lead out of the folder, into a folder that is not there, or that name a folder are
// refused right after question 1, the report alone on the cleared screen; nothing is written
// anywhere.
struct RefusedHandle {
    const char* Name;
    std::string Handle;
    int Code;
};

void PrintTo(const RefusedHandle& c, std::ostream* os) { *os << c.Name; }

class BadHandleRefused : public testing::TestWithParam<RefusedHandle> {};

TEST_P(BadHandleRefused, StopsWithNothingWritten) {
    const RefusedHandle& c = GetParam();
    Session s;
    s.WriteFile("quivet.add", pty::SmallAdvert);
    std::filesystem::create_directory(s.PathOf("sub"));
    // Beside the work folder: where "../" leads.
    const std::string outside = s.PathOf("..");
    std::filesystem::create_directory_symlink(outside, s.PathOf("out"));
    const std::set<std::string> before = FilesIn(outside);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(pty::PassPause(s));
    ASSERT_TRUE(pty::AskedAndAnswered(s, 1, pty::Cp437ToUtf8(c.Handle)));
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << s.Dump();
    EXPECT_EQ(e.Code, c.Code);
    EXPECT_TRUE(pty::IsReportRow(s.Row(1), c.Code)) << s.Dump();
    for (int r = 2; r <= 25; ++r) EXPECT_EQ(s.Row(r), "") << s.Dump();
    EXPECT_EQ(FilesIn(s.WorkDir()), (std::set<std::string>{"out", "quivet.add", "sub"}));
    EXPECT_EQ(FilesIn(s.PathOf("sub")), std::set<std::string>{});
    EXPECT_EQ(FilesIn(outside), before);
    EXPECT_FALSE(std::filesystem::exists("/tmp/quivet-escaped"));
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadHandleRefused,
    testing::Values(RefusedHandle{"Absolute", "/tmp/quivet-escaped", 18},
                    RefusedHandle{"Parent", "../escaped", 18},
                    RefusedHandle{"ParentAlone", "..", 18},
                    RefusedHandle{"ParentThroughSub", "sub/../../escaped", 18},
                    RefusedHandle{"SymlinkLeadingOut", "out/escaped", 18},
                    RefusedHandle{"MissingFolder", "a/b", 2},
                    RefusedHandle{"TheFolderItself", ".", 21},
                    RefusedHandle{"SubFolder", "sub", 21},
                    RefusedHandle{"TrailingSlash", "ace/", 21}),
    [](const auto& p) { return std::string(p.param.Name); });

// The sample applicant with each text answer after the handle typed as the line make(i) (code
// page 437 bytes; i counts the answers from 0): `typed` gets every answer's keys, and the
// applicant what each line keeps, its first 126 bytes (ApplicationFile cuts them to the field's
// capacity).
Application WithTextLines(std::vector<std::string>& typed,
                          const std::function<std::string(size_t)>& make) {
    Application a = pty::SampleApplication();
    typed = pty::TypedAnswers(a);
    // Each text answer's field, with the question that asks for it.
    const std::pair<std::string*, int> texts[] = {
        {&a.FullName, 2},    {&a.City, 3},       {&a.State, 4},       {&a.Country, 5},
        {&a.Phone, 7},       {&a.Reference1, 8}, {&a.Reference2, 9},  {&a.Reference3, 10},
        {&a.Board1, 11},     {&a.Board2, 12},    {&a.Board3, 13}};
    for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string line = make(i);
        *texts[i].first = line.substr(0, 126);
        typed[static_cast<size_t>(texts[i].second - 1)] = pty::Cp437ToUtf8(line);
    }
    return a;
}

// At 126 typed bytes further keys are ignored, silently; Enter still ends the line, and each
// field takes its capacity. Every text question gets 130 keys.
TEST(BadAnswer, LinesStopAt126AndFieldsTakeTheirCapacity) {
    Session s;
    s.WriteFile("quivet.add", pty::SmallAdvert);
    ASSERT_TRUE(s.Start());
    std::vector<std::string> typed;
    const Application a = WithTextLines(typed, [](size_t i) {
        std::string line;
        for (size_t k = 0; line.size() < 130; ++k) line += static_cast<char>('a' + (k + i) % 26);
        return line;
    });
    ASSERT_TRUE(pty::PassPause(s));
    ASSERT_TRUE(pty::AskedAndAnswered(s, 1, typed[0]));
    ASSERT_TRUE(pty::WaitQuestion(s, 2));
    s.Send(typed[1]);
    // 126 echoed: a whole row of 80 and 46 on the next; the last four keys did nothing.
    ASSERT_TRUE(s.WaitCursor(47, 3)) << s.Dump();
    s.Settle();
    EXPECT_EQ(s.Row(2), typed[1].substr(0, 80));
    EXPECT_EQ(s.Row(3), typed[1].substr(80, 46));
    EXPECT_EQ(s.Cursor(), std::make_pair(47, 3));
    s.Send("\r");
    ASSERT_TRUE(pty::WaitQuestion(s, 3));
    std::string rest;
    for (size_t q = 3; q <= typed.size(); ++q) rest += typed[q - 1] + "\r";
    s.Send(rest);
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << s.Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s.ReadFile("Ace"), pty::ApplicationFile(a));
}

// A paste of 10 000 keys in one write: the whole run, with lines far past the limit, code page
// 437 letters, and numbers followed by junk. Every answer lands in its field; nothing of one line
// reaches the next.
TEST(BadAnswer, TenThousandKeysPastedAtOnce) {
    const std::string letters = "\x80\x81\x82\x8e\x94\x99\x9a\xa4\xa5\xe0\xe1\xe3";
    std::string pause = std::string(500, 'p');  // the pause line takes any length
    size_t keys = pause.size() + 1;
    std::vector<std::string> typed;
    const Application a = WithTextLines(typed, [&](size_t i) {
        std::string line;
        for (size_t k = 0; line.size() < 680; ++k)
            line += k % 7 == 3 ? letters[(k + i) % letters.size()] : static_cast<char>('A' + (k + i) % 26);
        keys += line.size() + 1;
        return line;
    });
    typed[0] = "Ace";
    keys += 4;
    const int numbers[] = {6, 14, 15, 16, 17, 18};
    for (int q : numbers) {
        std::string& t = typed[static_cast<size_t>(q - 1)];
        t = "  " + t + " junk " + std::string(300, 'j');
        keys += t.size() + 1;
    }
    // Blank lines before a number are passed over; they count as keys too.
    typed[5] = "\r \r" + typed[5];
    keys += 3;
    // The pause line makes up the 10 000.
    ASSERT_LE(keys, 10000u);
    std::string paste = std::string(10000 - keys, 'q') + pause + WholeRun(typed);
    Session s;
    s.WriteFile("quivet.add", pty::SmallAdvert);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.WaitText(1, 24, Prompt) && s.WaitCursor(1, 25)) << s.Dump();
    s.Send(paste);
    Exit e = s.WaitExit(LongWait);
    ASSERT_TRUE(e.Exited) << s.Dump();
    EXPECT_EQ(e.Code, 0) << s.Dump();
    EXPECT_EQ(s.ReadFile("Ace"), pty::ApplicationFile(a));
    RecordProperty("keys", 10000);
}

// The whole run typed while a long advert is still being drawn: every key waits its turn, and
// every answer lands in the file. The program's output is held while the keys come, so it is in
// the middle of the advert however fast it draws.
TEST(BadAnswer, WholeRunTypedWhileTheAdvertIsDrawn) {
    Session s;
    std::string advert;
    advert.reserve(24u << 20);
    for (int i = 1; advert.size() < (24u << 20); ++i) {
        char line[48];
        snprintf(line, sizeof line, "%07d QUiVET COURiERS want you\r\n", i);
        advert += line;
    }
    s.WriteFile("quivet.add", advert);
    ASSERT_TRUE(s.Start());
    // Keys typed before the program has the terminal meet the terminal's own line editing, which
    // no program can undo: type once the terminal is raw.
    ASSERT_TRUE(s.WaitUntil([&] { return (s.TermiosNow().c_lflag & (ICANON | ECHO)) == 0; }));
    ASSERT_TRUE(s.WaitUntil([&] { return s.FileOffset("quivet.add") >= 0; })) << "no advert opened";
    ASSERT_TRUE(s.HoldOutput());
    // Blocked in a write, with the advert open and not read to its end.
    ASSERT_TRUE(s.WaitUntil([&] {
        long at = s.FileOffset("quivet.add");
        return at >= 0 && static_cast<size_t>(at) < advert.size() && s.ProcessState() == 'S';
    })) << "state " << s.ProcessState() << ", advert at " << s.FileOffset("quivet.add");
    Application a = pty::SampleApplication();
    s.Send(WholeRun(pty::TypedAnswers(a)));
    // The keys came while the advert was still being read.
    long read = s.BytesRead();
    EXPECT_GE(read, 0);
    EXPECT_LT(static_cast<size_t>(read), advert.size()) << "the advert was read before the keys came";
    ASSERT_TRUE(s.ReleaseOutput());
    Exit e = s.WaitExit(LongWait);
    ASSERT_TRUE(e.Exited) << s.Dump();
    EXPECT_EQ(e.Code, 0) << s.Dump();
    EXPECT_EQ(s.ReadFile("Ace"), pty::ApplicationFile(a));
    EXPECT_TRUE(s.HasText(35, 15, "Coded By Wexlar")) << s.Dump();
}

}  // namespace
