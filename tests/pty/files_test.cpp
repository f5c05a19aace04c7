// The advert and the application file on a terminal: what reaches the screen, what reaches the
// file, and each way the file can fail.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Application;
using pty::Begin;
using pty::Exit;
using pty::Options;
using pty::Session;
using support::FilesIn;

using pty::CompleteRun;

TEST(Advert, EveryByteIsShownAsItsGlyphInWhite) {
    // All bytes but the five that act (bell, backspace, line feed, carriage return) or end the
    // advert (Ctrl-Z): 251 glyphs, 80 to a row.
    std::string advert;
    for (int b = 0; b < 256; ++b)
        if (b != 7 && b != 8 && b != 10 && b != 13 && b != 26) advert += static_cast<char>(b);
    auto s = Begin(advert);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    for (size_t i = 0; i < advert.size(); ++i) {
        int col = static_cast<int>(i % 80) + 1;
        int row = static_cast<int>(i / 80) + 1;
        auto b = static_cast<unsigned char>(advert[i]);
        const pty::Cell c = s->At(col, row);
        EXPECT_EQ(c.CodePoint, pty::Cp437(b)) << "byte 0x" << std::hex << int(b);
        EXPECT_EQ(c.Fg, 15) << "byte 0x" << std::hex << int(b);
        EXPECT_EQ(c.Bg, 0) << "byte 0x" << std::hex << int(b);
    }
    EXPECT_EQ(s->Row(5), "");
}

struct AdvertCase {
    const char* Name;
    std::string Bytes;
    std::map<int, std::string> Rows;  // the rows that are not empty, row 24 included
};

std::string Lines(int first, int last, const char* format) {
    std::string out;
    char line[64];
    for (int i = first; i <= last; ++i) {
        snprintf(line, sizeof line, format, i);
        out += line;
        out += "\r\n";
    }
    return out;
}

std::map<int, std::string> NumberedRows(int fromRow, int first, int last, const char* format) {
    std::map<int, std::string> rows;
    char line[64];
    for (int i = first; i <= last; ++i) {
        snprintf(line, sizeof line, format, i);
        rows[fromRow + i - first] = line;
    }
    return rows;
}

std::map<int, std::string> With(std::map<int, std::string> rows, int row, std::string text) {
    rows[row] = std::move(text);
    return rows;
}

const std::string Prompt(pty::PausePrompt);

std::vector<AdvertCase> AdvertCases() {
    return {
        {"LineFeedAloneKeepsTheColumn", "AB\nCD\nEF", {{1, "AB"}, {2, "  CD"}, {3, "    EF"}, {24, Prompt}}},
        {"CarriageReturnBackspaceAndBell", "abc\rX\b\bY\a",
         {{1, "Ybc"}, {24, Prompt}}},
        {"EightyGlyphsThenLineEndLeaveAnEmptyRow", std::string(80, 'x') + "\r\nNext",
         {{1, std::string(80, 'x')}, {3, "Next"}, {24, Prompt}}},
        {"BottomRightCellScrolls", Lines(1, 24, "R%02d") + std::string(79, 'a') + "Z",
         With(NumberedRows(1, 2, 24, "R%02d"), 24, Prompt + std::string(55, 'a') + "Z")},
        {"LongAdvertScrolls", Lines(1, 60, "Line %02d"),
         With(NumberedRows(1, 37, 59, "Line %02d"), 24, Prompt)},
        {"CtrlZEndsIt", "Shown\x1aHidden\r\n", {{1, "Shown"}, {24, Prompt}}},
        {"CtrlZFirst", "\x1aHidden", {{24, Prompt}}},
        {"Empty", "", {{24, Prompt}}},
        {"CtrlZBeyondTheFirstBlock",
         std::string(80, 'A') + std::string(80, 'B') + std::string(40, 'C') + "\x1a" + "DDDD",
         {{1, std::string(80, 'A')}, {2, std::string(80, 'B')}, {3, std::string(40, 'C')},
          {24, Prompt}}},
        {"LastLineWithoutLineEnd", "Top\r\nLast", {{1, "Top"}, {2, "Last"}, {24, Prompt}}},
        {"EscapeAndTabAreGlyphs", "\x1b[31mred\tX\x1b[2J",
         {{1, "\u2190[31mred\u25cbX\u2190[2J"}, {24, Prompt}}},
    };
}

void PrintTo(const AdvertCase& c, std::ostream* os) { *os << c.Name; }

class AdvertScreen : public testing::TestWithParam<AdvertCase> {};

TEST_P(AdvertScreen, ShowsWhatTheConsoleDraws) {
    const AdvertCase& c = GetParam();
    auto s = Begin(c.Bytes);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    ASSERT_TRUE(s->WaitCursor(1, 25)) << s->Dump();
    s->Settle();
    for (int r = 1; r <= 25; ++r) {
        auto want = c.Rows.find(r);
        EXPECT_EQ(s->Row(r), want == c.Rows.end() ? "" : want->second)
            << "row " << r << "\n" << s->Dump();
        for (int col = 1; col <= 80; ++col) {
            const pty::Cell cell = s->At(col, r);
            if (cell.CodePoint == ' ') continue;
            EXPECT_EQ(cell.Fg, 15) << "col " << col << " row " << r;
            EXPECT_EQ(cell.Bg, 0) << "col " << col << " row " << r;
        }
    }
    if (c.Bytes.find('\a') != std::string::npos) {
        EXPECT_GE(s->Bells(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdvertScreen, testing::ValuesIn(AdvertCases()),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(Advert, LongAdvertSendsFarFewerBytesThanItHolds) {
    std::string advert = Lines(1, 40000, "%06d QUiVET COURiERS wants you");
    auto s = Begin(advert);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt, pty::Millis{10000})) << s->Dump();
    ASSERT_TRUE(s->WaitCursor(1, 25)) << s->Dump();
    EXPECT_EQ(s->Row(1), "039977 QUiVET COURiERS wants you") << s->Dump();
    EXPECT_EQ(s->Row(23), "039999 QUiVET COURiERS wants you") << s->Dump();
    EXPECT_LT(s->BytesReceived(), advert.size() / 2);
}

class MissingAdvert : public testing::TestWithParam<bool> {};

TEST_P(MissingAdvert, StopsWith002OnAnEmptyScreen) {
    bool redirected = GetParam();
    Options o;
    o.RedirectStdout = redirected;
    Session s(o);
    ASSERT_TRUE(s.Start());
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << s.Dump();
    EXPECT_EQ(e.Code, 2);
    if (redirected) {
        EXPECT_TRUE(pty::IsReportBytes(s.Stdout(), 2)) << "stdout: " << s.Stdout();
        EXPECT_EQ(s.Row(1), "") << s.Dump();
    } else {
        EXPECT_TRUE(pty::IsReportRow(s.Row(1), 2)) << s.Dump();
    }
    for (int r = 2; r <= 25; ++r) EXPECT_EQ(s.Row(r), "") << s.Dump();
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    EXPECT_EQ(FilesIn(s.WorkDir()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stdout, MissingAdvert, testing::Values(false, true),
                         pty::StdoutCase);

TEST(ApplicationFile, ExistingFileIsEmptiedAtOnceAndRewrittenAtTheEnd) {
    auto s = Begin(pty::SmallAdvert);
    s->WriteFile("Ace", std::string(1000, 'o') + "\r\n");
    Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, typed[0]));
    ASSERT_TRUE(pty::WaitQuestion(*s, 2));
    EXPECT_TRUE(s->FileExists("Ace"));
    EXPECT_EQ(s->ReadFile("Ace"), "");
    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 2, 18));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s->ReadFile("Ace"), pty::ApplicationFile(a));
    EXPECT_EQ(FilesIn(s->WorkDir()), (std::set<std::string>{"Ace", "quivet.add"}));
}

TEST(ApplicationFile, StopBeforeTheWritingLeavesItEmpty) {
    auto s = Begin(pty::SmallAdvert);
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(pty::SampleApplication()), 1, 5));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 6, "abc"));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 106);
    EXPECT_TRUE(s->FileExists("Ace"));
    EXPECT_EQ(s->ReadFile("Ace"), "");
}

TEST(ApplicationFile, HandleInCodePage437NamesTheFileInUtf8) {
    auto s = Begin(pty::SmallAdvert);
    Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    typed[0] = "J\xc3\xb6rg";      // typed as UTF-8, shown as the glyph
    a.Handle = "J\x94rg";          // kept as the code page 437 byte
    typed[1] = "J\xc3\xb6rg \xc3\x84rger";
    a.FullName = "J\x94rg \x8erger";
    Exit e = CompleteRun(*s, typed);
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s->ReadFile("J\xc3\xb6rg"), pty::ApplicationFile(a));
}

// The sample applicant with an empty handle: the application goes to standard output.
Application ToStandardOutput() {
    Application a = pty::SampleApplication();
    a.Handle = "";
    return a;
}

class EmptyHandle : public testing::TestWithParam<bool> {};

TEST_P(EmptyHandle, WritesTheApplicationToStandardOutput) {
    bool redirected = GetParam();
    Options o;
    o.RedirectStdout = redirected;
    auto s = Begin(pty::SmallAdvert, o);
    const Application a = ToStandardOutput();
    Exit e = CompleteRun(*s, pty::TypedAnswers(a));
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(FilesIn(s->WorkDir()), std::set<std::string>{"quivet.add"});
    if (redirected) {
        EXPECT_EQ(s->Stdout(), pty::ApplicationFile(a));
    } else {
        // The lines went to the terminal behind the renderer's back; the credits clear them.
        EXPECT_EQ(s->Find("Name: ").second, 0) << s->Dump();
    }
    for (int r = 1; r <= 25; ++r) {
        if (r == 15 || r == 16) continue;
        EXPECT_EQ(s->Row(r), "") << "row " << r << "\n" << s->Dump();
    }
    EXPECT_TRUE(s->HasText(35, 15, "Coded By Wexlar")) << s->Dump();
    EXPECT_TRUE(s->HasText(30, 16, "For QUiVET COURiERS 1995")) << s->Dump();
    EXPECT_EQ(s->Cursor(), std::make_pair(1, 17));
}

INSTANTIATE_TEST_SUITE_P(Stdout, EmptyHandle, testing::Values(false, true),
                         pty::StdoutCase);

TEST(ApplicationFile, DeviceThatRefusesEveryWriteStopsWithItsError) {
    // An empty handle on a standard output of /dev/full, a character device: each line is handed
    // over at its line end and fails. The report goes to that same device, so none is seen.
    Options o;
    o.RedirectStdout = true;
    o.StdoutPath = "/dev/full";
    auto s = Begin(pty::SmallAdvert, o);
    Exit e = CompleteRun(*s, pty::TypedAnswers(ToStandardOutput()));
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 28);
    EXPECT_EQ(s->Find("Coded By Wexlar").second, 0) << s->Dump();
}

// A tmpfs mounted for one test, unmounted before the session's folder is removed.
class Tmpfs {
public:
    Tmpfs(const std::string& dir, unsigned long flags, const char* options) : dir_(dir) {
        std::filesystem::create_directory(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
        error_ = errno;
    }
    ~Tmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    const char* Error() const { return strerror(error_); }

private:
    std::string dir_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST(ApplicationFile, ReadOnlyMediumStopsWith150) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a read-only medium needs root";
    auto s = std::make_unique<Session>();
    s->WriteFile("quivet.add", pty::SmallAdvert);
    Tmpfs medium(s->PathOf("ro"), MS_RDONLY, "size=64k");
    if (!medium.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << medium.Error();
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "ro/ace"));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 150);
    EXPECT_TRUE(pty::IsReportRow(s->Row(1), 150)) << s->Dump();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

TEST(ApplicationFile, FullDiskStopsWithItsError) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tiny disk needs root";
    auto s = std::make_unique<Session>();
    s->WriteFile("quivet.add", pty::SmallAdvert);
    Tmpfs disk(s->PathOf("full"), 0, "size=8k");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.Error();
    {
        // Fill it to the last byte.
        int fd = open(s->PathOf("full/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        char block[512] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
    }
    ASSERT_TRUE(s->Start());
    Application a = pty::SampleApplication();
    a.Handle = "full/ace";
    Exit e = CompleteRun(*s, pty::TypedAnswers(a));
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_TRUE(e.Code == 28 || e.Code == 101) << "exit " << e.Code;
    EXPECT_TRUE(pty::IsReportRow(s->Row(1), e.Code)) << s->Dump();
    EXPECT_EQ(s->Find("Coded By Wexlar").second, 0) << s->Dump();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

}  // namespace
