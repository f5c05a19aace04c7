// A handle refused with 13 is logged with what refused it, as a door runs the form: as a user of
// its own (here nobody), in a folder that user may write, beside an advert the sysop installed
// and files that belong to others. The advert is named so by its name or a link whoever owns it
// and whatever its mode; a file that is another user's, or the run's own and read-only, is named
// as that; only a folder that takes no new file is "folder not writable".
//
// Running as another user takes root: without it the test skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pty/harness.h"
#include "pty/log_reader.h"

namespace {

using pty::Exit;

// The door user, and a user that is neither it nor root.
constexpr uid_t DoorUser = 65534;  // nobody
constexpr gid_t DoorGroup = 65534;
constexpr uid_t OtherUser = 1;  // daemon

struct RefusalCase {
    const char* What;
    uid_t AdvertOwner;
    mode_t AdvertMode;
    mode_t FolderMode;   // the folder, owned by the door user unless FolderOwner says otherwise
    uid_t FolderOwner;
    const char* Handle;  // typed at the handle question
    // A file made before the call: its name, owner and mode (none when Name is null).
    const char* Name;
    uid_t Owner;
    mode_t Mode;
    const char* Cause;  // in the end line, between ", " and ", "
};

// The form as the door user, through setpriv (util-linux): the uid, the gid, and no other group.
std::vector<std::string> AsDoorUser() {
    return {"setpriv", "--reuid=" + std::to_string(DoorUser),
            "--regid=" + std::to_string(DoorGroup), "--clear-groups"};
}

TEST(RefusalCause, EachRefusalIsLoggedWithWhatRefusedIt) {
    if (geteuid() != 0) GTEST_SKIP() << "running the form as another user takes root";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing: install the Debian package util-linux";
    const RefusalCase cases[] = {
        {"the advert, root's 0644, by name", 0, 0644, 0770, DoorUser, "quivet.add", nullptr, 0, 0,
         "handle names the advert"},
        {"the advert, another user's 0644, by name", OtherUser, 0644, 0770, DoorUser, "quivet.add",
         nullptr, 0, 0, "handle names the advert"},
        {"the advert, root's 0644, through a symlink", 0, 0644, 0770, DoorUser, "link.add", nullptr, 0,
         0, "handle names the advert"},
        {"the advert, another user's 0644, through a symlink", OtherUser, 0644, 0770, DoorUser,
         "link.add", nullptr, 0, 0, "handle names the advert"},
        {"the advert, the door user's own 0644, by name", DoorUser, 0644, 0770, DoorUser,
         "quivet.add", nullptr, 0, 0, "handle names the advert"},
        {"the advert, the door user's own 0444, through a symlink", DoorUser, 0444, 0770, DoorUser,
         "link.add", nullptr, 0, 0, "handle names the advert"},
        {"another user's 0640 file", 0, 0644, 0770, DoorUser, "theirs", "theirs", OtherUser, 0640,
         "handle names another user's file"},
        {"the door user's own 0440 file", 0, 0644, 0770, DoorUser, "mine", "mine", DoorUser, 0440,
         "handle names a read-only file"},
        {"a folder the door user cannot write", 0, 0644, 0755, 0, "fresh", nullptr, 0, 0,
         "folder not writable"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto s = pty::WithAdvert(pty::SmallAdvert);
        const std::string advert = s->PathOf("quivet.add");
        ASSERT_EQ(chown(advert.c_str(), c.AdvertOwner, 0), 0);
        ASSERT_EQ(chmod(advert.c_str(), c.AdvertMode), 0);
        ASSERT_EQ(symlink("quivet.add", s->PathOf("link.add").c_str()), 0);
        if (c.Name) {
            s->WriteFile(c.Name, "someone's file");
            ASSERT_EQ(chown(s->PathOf(c.Name).c_str(), c.Owner, 0), 0);
            ASSERT_EQ(chmod(s->PathOf(c.Name).c_str(), c.Mode), 0);
        }
        ASSERT_EQ(chown(s->WorkDir().c_str(), c.FolderOwner, DoorGroup), 0);
        ASSERT_EQ(chmod(s->WorkDir().c_str(), c.FolderMode), 0);
        // The door user reaches the folder and the log's socket, and nothing else of the test's.
        const std::string root = s->WorkDir() + "/..";
        ASSERT_EQ(chmod(root.c_str(), 0711), 0);
        pty::LogReader log(s->LogPath());
        ASSERT_GE(log.Fd, 0);
        ASSERT_EQ(chmod(s->LogPath().c_str(), 0666), 0);
        ASSERT_TRUE(s->StartThrough(AsDoorUser()));
        ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
        pty::Application a = pty::SampleApplication();
        a.Handle = c.Handle;
        std::string keys = "\r";
        for (const std::string& answer : pty::TypedAnswers(a)) keys += answer + "\r";
        s->Send(keys);
        Exit e = s->WaitExit();
        ASSERT_TRUE(e.Exited) << s->Dump();
        EXPECT_EQ(e.Code, 13) << s->Dump();
        EXPECT_TRUE(pty::IsReportRow(s->Row(1), 13)) << s->Dump();
        std::vector<std::string> lines = log.Lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(std::string(", ") + c.Cause + ", "), std::string::npos)
            << lines[1];
        EXPECT_EQ(s->ReadFile("quivet.add"), pty::SmallAdvert);
        if (c.Name) {
            EXPECT_EQ(s->ReadFile(c.Name), "someone's file");
        }
        EXPECT_FALSE(s->FileExists("fresh"));
    }
}

}  // namespace
