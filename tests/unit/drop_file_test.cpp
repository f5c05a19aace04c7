// The DOOR32.SYS reader: the lines a door needs from what boards write, and every file it must
// refuse, each with its reason.
#include "door/drop_file.h"
#include "door/call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/files.h"

namespace {

// Eleven lines as a board writes them; `fields` replaces lines by number (1-based).
std::string Door32(const std::string& end = "\r\n",
                   std::initializer_list<std::pair<int, std::string>> fields = {}) {
    std::string lines[11] = {"2",    "7",  "38400", "QUiVET BBS", "12", "J\x94rg Mann",
                             "jorg", "20", "42",    "1",          "3"};
    for (const auto& [n, text] : fields) lines[n - 1] = text;
    std::string out;
    for (const std::string& l : lines) out += l + end;
    return out;
}

class DropFile : public testing::Test {
  protected:
    std::string Folder = support::MakeTempFolder("quivet-drop-");
    std::string Path = Folder + "/door32.sys";
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    const char* Read(const std::string& text, door::DropFile& out) {
        support::WriteFile(Path, text);
        return door::ReadDropFile(Path.c_str(), out);
    }
};

TEST_F(DropFile, TakesWhatTheDoorNeedsFromCrLfAndLfLines) {
    for (const std::string end : {"\r\n", "\n"}) {
        door::DropFile d{};
        ASSERT_EQ(Read(Door32(end), d), nullptr)
            << "line end " << (end.size() == 2 ? "CR LF" : "LF");
        EXPECT_EQ(d.Type, door::Comm::Telnet);
        EXPECT_EQ(d.Fd, 7);
        EXPECT_EQ(d.MinutesLeft, 42);
        EXPECT_EQ(d.Emulation, 1);
        EXPECT_EQ(d.Node, 3);
    }
    // Blanks around a number, and lines past the eleventh, do no harm.
    door::DropFile d{};
    EXPECT_EQ(Read(Door32("\r\n", {{2, " 12 "}}) + "extra\r\n", d), nullptr);
    EXPECT_EQ(d.Fd, 12);
}

// Comm type 0, the caller on this terminal: the call keeps what the file says, for its limits and
// its start in the log. In a child, as the call is the process's.
TEST_F(DropFile, TheCallKeepsTheFileItTook) {
    support::WriteFile(Path, Door32("\r\n", {{1, "0"}}));
    support::ChildResult r = support::RunInChild([&] {
        const door::DropFile& d = door::TakeDropFile(Path.c_str());
        EXPECT_EQ(&d, &door::CallDropFile());
        EXPECT_EQ(d.Type, door::Comm::Local);
        EXPECT_EQ(door::CallDropFile().MinutesLeft, 42);
        EXPECT_EQ(door::CallDropFile().Node, 3);
        fflush(stdout);
        _exit(0);
    });
    EXPECT_TRUE(r.Exited && r.Status == 0);
    EXPECT_TRUE(r.Out.empty()) << r.Out;
}

TEST_F(DropFile, RefusesWhatIsNotOne) {
    struct Case {
        std::string Text;
        const char* Why;
    };
    const Case cases[] = {
        {"", "has fewer than 11 lines"},
        {"2\r\n7\r\n", "has fewer than 11 lines"},
        {Door32("\r\n", {{1, "telnet"}}), "line 1 (comm type) is not a number"},
        {Door32("\r\n", {{1, "3"}}), "line 1 (comm type) is not 0, 1 or 2"},
        {Door32("\r\n", {{2, ""}}), "line 2 (socket) is not a number"},
        {Door32("\r\n", {{2, "-1"}}), "line 2 (socket) is not a number"},
        {Door32("\r\n", {{2, "99999999999"}}), "line 2 (socket) is not a number"},
        {Door32("\r\n", {{9, "4x"}}), "line 9 (minutes left) is not a number"},
        {Door32("\r\n", {{10, "ANSI"}}), "line 10 (emulation) is not a number"},
        {Door32("\r\n", {{11, ""}}), "line 11 (node) is not a number"},
        {std::string(5000, 'x'), "is too long for a drop file"},
    };
    for (const Case& c : cases) {
        door::DropFile d{};
        const char* why = Read(c.Text, d);
        ASSERT_NE(why, nullptr) << c.Text.substr(0, 40);
        EXPECT_STREQ(why, c.Why);
    }
    door::DropFile d{};
    const char* why = door::ReadDropFile((Folder + "/none").c_str(), d);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, "cannot be read: No such file or directory");
    why = door::ReadDropFile(Folder.c_str(), d);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, "cannot be read: Is a directory");
}

}  // namespace
