// A caller through inetutils telnetd: the telnet client answers the server's negotiation and
// announces its terminal type, which reaches the program as TERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pty/door.h"
#include "support/files.h"

namespace {

class TelnetDoor : public door::TelnetdTest {
  protected:
    // telnetd on a free port, one per connection, running the program in its folder through
    // door_status. telnetd -E takes one program and no arguments, so a script holds them.
    ::testing::AssertionResult Serve() {
        std::string script = Dir + "/door.sh";
        support::WriteFile(script, "#!/bin/sh\ncd '" + Work + "' && exec " DOOR_STATUS " '" +
                                       StatusFile() + "' " QUIVET_BINARY "\n");
        chmod(script.c_str(), 0755);
        return ServeTelnetd(script);
    }

    // An ansi-bbs caller calling as `mode` types two answers of code page 437 letters.
    void TypesCodePage437(const std::string& mode) {
        pty::Options o;
        o.Utf8 = false;  // see AnsiBbsCallerGetsCodePage437
        auto s = Caller(o);
        ASSERT_TRUE(Serve());
        ASSERT_TRUE(Dial(*s, mode, "ansi-bbs"));
        pty::Application a = pty::SampleApplication();
        a.FullName = "J\x94rg\xFFM\x81ller";  // o-umlaut, a no-break space, u-umlaut
        a.City = "\x8Eh\xE1\xFF";             // A-umlaut, sharp s, and 0xFF last, before Enter
        std::vector<std::string> typed = pty::TypedAnswers(a);
        ASSERT_TRUE(pty::PassPause(*s));
        for (int q = 1; q <= pty::QuestionCount; ++q) {
            const std::string& answer = typed[static_cast<size_t>(q - 1)];
            if (std::all_of(answer.begin(), answer.end(), [](char c) { return c > 0; })) {
                ASSERT_TRUE(pty::AskedAndAnswered(*s, q, answer));
                continue;
            }
            // The emulator cannot show these bytes, so their echo is read as bytes.
            ASSERT_TRUE(pty::WaitQuestion(*s, q));
            size_t from = s->Raw().size();
            s->Send(answer);
            EXPECT_TRUE(s->WaitUntil([&] {
                return s->Raw().find(answer, from) != std::string::npos;
            })) << "question "
                << q << ": the answer's bytes not echoed";
            s->Send("\r");
        }
        s->WaitExit(std::chrono::milliseconds{10000});
        EXPECT_EQ(door::WaitStatus(StatusFile()), "exit 0\n");
        EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
        std::string log = CallerLog();
        EXPECT_NE(log.find("\xFF\xFD\x00"), std::string::npos) << "telnetd never did BINARY";
        EXPECT_NE(log.find("\xFF\xFB\x00"), std::string::npos) << "telnetd never sent BINARY";
    }
};

TEST_F(TelnetDoor, CallerCompletesARunInUtf8) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, "telnet", "xterm-256color"));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile(), door::Credits::MayBeLost));
    // The advert's double lines came as UTF-8 glyphs.
    EXPECT_NE(s->Raw().find("\xE2\x95\x90"), std::string::npos);
    EXPECT_EQ(s->WaitExit().Code, 0) << "the caller saw the call end";
}

// A board's caller: code page 437 bytes, single ones (0xFF doubled on the line), both ways.
TEST_F(TelnetDoor, AnsiBbsCallerGetsCodePage437) {
    pty::Options o;
    // The emulator, not decoding UTF-8, takes 0x80-0x9F as controls (the sample advert has none,
    // so the screen can be read) and shows 0xA0-0xFF by their low seven bits, 0xFF not at all:
    // the glyphs are checked as bytes.
    o.Utf8 = false;
    auto s = Caller(o);
    ASSERT_TRUE(Serve());
    // A board's client asks for 8-bit data (BINARY), and sends Enter as a lone CR then.
    ASSERT_TRUE(Dial(*s, "binary", "ansi-bbs"));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile(), door::Credits::MayBeLost));
    const std::string& data = s->Raw();
    for (int glyph : {0xC9, 0xCD, 0xBB, 0xBA, 0xDB, 0xB0, 0xC4})
        EXPECT_NE(data.find(static_cast<char>(glyph)), std::string::npos)
            << "advert byte 0x" << std::hex << int(glyph);
    EXPECT_EQ(data.find('\xE2'), std::string::npos) << "UTF-8 reached a code page 437 caller";
    // No 0xFF came, so none needed doubling: every IAC on the line is telnet's own.
    EXPECT_EQ(data.find('\xFF'), std::string::npos);
}

// A board's caller types code page 437 letters over BINARY: every byte reaches the form as
// itself, 0xFF too (IAC IAC on the line), is echoed as that byte and lands in the file. telnetd
// offers BINARY both ways once the program's terminal is raw; a caller that refuses it gets a
// 7-bit terminal (ISTRIP: 0xFF reaches the form as DEL), as the telnet NVT is.
TEST_F(TelnetDoor, AnsiBbsCallerAskingForBinaryTypesCodePage437) {
    TypesCodePage437("binary");
}

TEST_F(TelnetDoor, AnsiBbsCallerTakingTheOfferedBinaryTypesCodePage437) {
    TypesCodePage437("accept");
}

TEST_F(TelnetDoor, HangUpInAQuestionLeavesNothing) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, "telnet", "xterm"));
    auto r = door::HangsUpInAQuestion(*s, StatusFile());
    EXPECT_TRUE(r);
    std::printf("telnetd hang-up: %s\n", r.message());
}

}  // namespace
