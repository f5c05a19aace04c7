// The sysop may replace or remove the advert while a caller sits at the pause. The handle
// "quivet.add" still names the advert, whatever file the name leads to by then: it is refused
// with 13 and nothing is emptied or created. Any other handle is the caller's own file, even when
// it takes the inode number a gone advert had (ext4 hands a freed number out again at once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pty/harness.h"
#include "pty/log_reader.h"

namespace {

using pty::Exit;
using pty::Session;

constexpr std::string_view NewAdvert = "QUiVET COURiERS\r\nThe new advert\r\n\x1a";

// How the sysop takes the advert away at the pause.
enum class Gone { RenamedOver, Deleted };

const char* NameOf(Gone how) {
    return how == Gone::RenamedOver ? "renamed over" : "deleted";
}

// The safe way to replace a file: the new one written beside it, then renamed over it.
::testing::AssertionResult TakeAdvertAway(Session& s, Gone how) {
    if (how == Gone::RenamedOver) {
        s.WriteFile("quivet.new", NewAdvert);
        if (rename(s.PathOf("quivet.new").c_str(), s.PathOf("quivet.add").c_str()) == 0)
            return ::testing::AssertionSuccess();
    } else if (unlink(s.PathOf("quivet.add").c_str()) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the advert could not be " << NameOf(how);
}

ino_t InodeOf(const Session& s, std::string_view name) {
    struct stat st {};
    return stat(s.PathOf(name).c_str(), &st) == 0 ? st.st_ino : 0;
}

// Enter for the pause, then every answer, in one write: the caller types ahead.
std::string WholeRun(const std::vector<std::string>& typed) {
    std::string keys = "\r";
    for (const std::string& answer : typed) keys += answer + "\r";
    return keys;
}

std::set<std::string> FilesIn(const Session& s) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.WorkDir()))
        names.insert(e.path().filename().string());
    return names;
}

::testing::AssertionResult AtThePause(Session& s) {
    if (s.WaitText(1, 24, pty::PausePrompt) && s.WaitCursor(1, 25))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
}

TEST(AdvertTakenAwayAtThePause, HandleNamingItIsRefusedAndNothingEmptiedOrCreated) {
    for (Gone how : {Gone::RenamedOver, Gone::Deleted}) {
        SCOPED_TRACE(NameOf(how));
        auto s = pty::Begin();
        ASSERT_TRUE(AtThePause(*s));
        ASSERT_TRUE(TakeAdvertAway(*s, how));
        pty::Application a = pty::SampleApplication();
        a.Handle = "quivet.add";
        s->Send(WholeRun(pty::TypedAnswers(a)));
        Exit e = s->WaitExit();
        ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "")
                              << "\n"
                              << s->Dump();
        EXPECT_EQ(e.Code, 13) << s->Dump();
        EXPECT_TRUE(pty::IsReportRow(s->Row(1), 13)) << s->Dump();
        if (how == Gone::RenamedOver) {
            EXPECT_EQ(s->ReadFile("quivet.add"), NewAdvert);
            EXPECT_EQ(FilesIn(*s), std::set<std::string>{"quivet.add"});
        } else {
            EXPECT_EQ(FilesIn(*s), std::set<std::string>{});
        }
        EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
    }
}

// Each way the advert goes, a few times over, so that the freed number is taken again by the
// handle's file: created by the run, or already there, made by the test right after the advert
// went so that it takes the number itself. The first run that fails ends the test.
TEST(AdvertTakenAwayAtThePause, AnotherHandleIsNeverRefusedForTheGoneAdvertsNumber) {
    constexpr int Rounds = 5;
    struct Case {
        Gone How;
        bool HandleThere;
        int Round;
    };
    std::vector<Case> cases;
    for (Gone how : {Gone::RenamedOver, Gone::Deleted})
        for (bool there : {false, true})
            for (int round = 1; round <= Rounds; ++round) cases.push_back({how, there, round});
    int runs = 0, reused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(NameOf(c.How)) +
                     (c.HandleThere ? ", the handle's file there" : ", a new handle") + ", round " +
                     std::to_string(c.Round));
        auto s = pty::Begin();
        ASSERT_TRUE(AtThePause(*s));
        const ino_t advert = InodeOf(*s, "quivet.add");
        ASSERT_TRUE(TakeAdvertAway(*s, c.How));
        const pty::Application a = pty::SampleApplication();
        if (c.HandleThere) s->WriteFile(a.Handle, "an older application");
        s->Send(WholeRun(pty::TypedAnswers(a)));
        Exit e = s->WaitExit();
        ++runs;
        if (InodeOf(*s, a.Handle) == advert) ++reused;
        ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "")
                              << "\n"
                              << s->Dump();
        EXPECT_EQ(e.Code, 0) << "row 1: " << s->Row(1);
        EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
        if (c.How == Gone::RenamedOver) {
            EXPECT_EQ(s->ReadFile("quivet.add"), NewAdvert);
        }
        if (HasFailure()) break;
    }
    printf("[ figures  ] the handle's file had the gone advert's inode number in %d of %d runs\n",
           reused, runs);
    RecordProperty("inode_reused", reused);
}

// Renamed away at the pause, the advert is still the file the run keeps, known by what it is and
// not by its name: the handle naming its new name is refused with 13 as naming the advert, and
// the file stays as it was.
TEST(AdvertTakenAwayAtThePause, RenamedItIsStillRefusedByItsNewName) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    pty::LogReader log(s->LogPath());
    ASSERT_GE(log.Fd, 0);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(AtThePause(*s));
    ASSERT_EQ(rename(s->PathOf("quivet.add").c_str(), s->PathOf("old.add").c_str()), 0);
    pty::Application a = pty::SampleApplication();
    a.Handle = "old.add";
    s->Send(WholeRun(pty::TypedAnswers(a)));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 13) << s->Dump();
    EXPECT_TRUE(pty::IsReportRow(s->Row(1), 13)) << s->Dump();
    EXPECT_EQ(s->ReadFile("old.add"), pty::SmallAdvert);
    EXPECT_EQ(FilesIn(*s), std::set<std::string>{"old.add"});
    std::vector<std::string> lines = log.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(", handle names the advert, "), std::string::npos) << lines[1];
}

}  // namespace
