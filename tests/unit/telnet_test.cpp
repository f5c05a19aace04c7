// The telnet conversation, the server's side: what it asks for, how it answers a caller, what of
// the caller's bytes comes out as data, and the framing of what goes to it.
#include "line/telnet.h"

#include <gtest/gtest.h>

#include <string>

#include "console/keys.h"
#include "line/telnet_test_helper.h"

namespace {

using namespace std::string_literals;

std::string Data;

void TakeData(const uint8_t* bytes, int count) {
    Data.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

class Telnet : public testing::Test {
  protected:
    void SetUp() override {
        line::EndTelnetForTests();
        Data.clear();
        ASSERT_TRUE(line::StartTelnet(TakeData));
    }
    void TearDown() override { line::EndTelnetForTests(); }

    static std::string Control() {
        char out[line::TelnetControlCapacity];
        int n = line::TelnetTakeControl(out, sizeof out);
        return std::string(out, static_cast<size_t>(n));
    }
    static void Receive(const std::string& bytes) {
        line::TelnetReceive(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    }
};

// The keys a UTF-8 pty's decoder makes of bytes, a telnet client's commands dropped.
std::string Keys(const std::string& bytes) {
    console::KeyDecoder d;
    console::ResetDecoder(d, console::Dialect::Utf8);
    std::string keys;
    uint8_t out[4];
    for (char b : bytes) {
        int n = console::FeedByte(d, static_cast<uint8_t>(b), out);
        keys.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    }
    return keys;
}

// IAC and the commands, as the wire has them.
const std::string Will = "\xFF\xFB", Wont = "\xFF\xFC", Do = "\xFF\xFD", Dont = "\xFF\xFE";
const std::string Sb = "\xFF\xFA", Se = "\xFF\xF0";
constexpr char Binary = 0, Echo = 1, Sga = 3, Ttype = 24, Naws = 31;
const std::string Compress2 = Sb + "\x56" + Se;  // a COMPRESS2 no one asked for
// "\rZipped\r" as zlib compresses it.
const std::string Zipped = "\x78\x9C\xE3\x8D\xCA\x2C\x28\x48\x4D\xE1\x05\x00\x0B\x50\x02\x87"s;

TEST_F(Telnet, AsksForWhatTheScreenNeedsOnce) {
    EXPECT_EQ(Control(), Will + Echo + Will + Sga + Will + Binary + Do + Binary + Do + Naws + Do +
                             std::string(1, Ttype));
    // The caller agrees to all of it: only the type is asked for then, and nothing twice.
    Receive(Do + Echo + Do + Sga + Do + Binary + Will + Binary + Will + Naws + Will + Ttype);
    EXPECT_EQ(Control(), Sb + Ttype + "\x01"s + Se);
    Receive(Do + Echo + Will + Naws + Will + Ttype);
    EXPECT_EQ(Control(), "") << "agreed options are not answered again";
    EXPECT_EQ(Data, "");
}

TEST_F(Telnet, RefusesEveryOtherOptionWithoutLooping) {
    Control();
    for (int option : {2, 5, 6, 24 + 15, 34, 36, 39, 70, 86, 93, 200, 255}) {
        std::string o(1, static_cast<char>(option));
        Receive(Do + o);
        EXPECT_EQ(Control(), Wont + o) << option;
        Receive(Will + o);
        EXPECT_EQ(Control(), Dont + o) << option;
        Receive(Wont + o + Dont + o);
        EXPECT_EQ(Control(), "") << "an option never agreed needs no answer to its end: " << option;
    }
}

TEST_F(Telnet, TheCallersSizeAndType) {
    Receive(Will + Naws + Sb + Naws + "\x00\x50\x00\x18"s + Se);
    EXPECT_TRUE(line::TelnetCallerSeen().SizeAnswered);
    EXPECT_EQ(line::TelnetCallerSeen().Cols, 80);
    EXPECT_EQ(line::TelnetCallerSeen().Rows, 24);
    // A size with 0xFF in it comes doubled; a later one is a resize.
    Receive(Sb + Naws + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s + Se);
    EXPECT_EQ(line::TelnetCallerSeen().Cols, 65535);
    EXPECT_EQ(line::TelnetCallerSeen().Rows, 65535);
    EXPECT_EQ(line::TelnetCallerSeen().Resizes, 2u);
    EXPECT_FALSE(line::TelnetCallerSeen().TypeAnswered);
    Receive(Will + Ttype + Sb + Ttype + "\x00XTERM-256COLOR"s + Se);
    EXPECT_TRUE(line::TelnetCallerSeen().TypeAnswered);
    EXPECT_STREQ(line::TelnetCallerSeen().Type, "xterm-256color");
    // A type longer than the room is cut; refusals count as answers.
    Receive(Sb + Ttype + "\x00"s + std::string(300, 'A') + Se);
    EXPECT_EQ(std::string(line::TelnetCallerSeen().Type), std::string(63, 'a'));
    EXPECT_EQ(Data, "");
}

TEST_F(Telnet, RefusedSizeAndTypeCountAsAnswered) {
    Receive(Wont + Naws + Wont + Ttype);
    EXPECT_TRUE(line::TelnetCallerSeen().SizeAnswered);
    EXPECT_TRUE(line::TelnetCallerSeen().TypeAnswered);
    EXPECT_STREQ(line::TelnetCallerSeen().Type, "");
}

TEST_F(Telnet, OnlyTheCallersDataComesOut) {
    struct Case {
        std::string Bytes, Data;
    };
    const Case cases[] = {
        {"abc\r\n", "abc\r\n"},
        {"a\r\0b"s, "a\r\0b"s},                     // CR NUL is the decoder's to take
        {"\xFF\xFF", "\xFF"},                       // a doubled 0xFF is one data byte
        {"x\xFF\xF1y\xFF\xF4z", "xyz"},             // NOP and IP: no keys
        {"p" + Sb + "\x05hello" + Se + "q", "pq"},  // a subnegotiation of any option
        {"1" + Do +
             "\x63"
             "2",
         "12"},
    };
    for (const Case& c : cases) {
        Data.clear();
        Receive(c.Bytes);
        EXPECT_EQ(Data, c.Data);
    }
    // Cut anywhere, the same.
    Data.clear();
    std::string all = "k" + Will + Naws + Sb + Naws + "\x00\x50\x00\x19"s + Se +
                      "\xFF\xFF"
                      "m";
    for (char b : all) Receive(std::string(1, b));
    EXPECT_EQ(Data, "k\xFFm");
}

// libtelnet takes a subnegotiation up to its bound and hands the rest of a longer one on as data;
// that rest is dropped to the IAC SE that ends it.
TEST_F(Telnet, AnOverlongSubnegotiationNeverBecomesKeys) {
    Receive(Will + Ttype + Sb + Ttype + "\x00"s + std::string(65536, 'T') + Se + "ok");
    EXPECT_EQ(Data, "ok");
}

// Subnegotiations of options nobody agreed that libtelnet would act on: COMPRESS2 would have it
// inflate the caller's bytes from there on, ENVIRON, NEW-ENVIRON, MSSP and ZMP allocate. Each is
// only a subnegotiation of no meaning here: the bytes after it are the caller's as they came.
TEST_F(Telnet, SubnegotiationsOfOptionsNotAgreedChangeNothing) {
    for (char option : {'\x56', '\x5d', '\x24', '\x27', '\x46'}) {
        Data.clear();
        Receive(Sb + option + "\x01x\x00y"s + Se + "after");
        EXPECT_EQ(Data, "after") << static_cast<int>(option);
    }
}

// One scanner finds the commands for the conversation, ahead of libtelnet, and for the key
// decoder on a UTF-8 pty, which drops them: the same script through both gives the same bytes,
// and a command whose option is 0xFF leaves neither out of step with the command after it (a
// refusal still seen, an unasked subnegotiation still made harmless).
TEST_F(Telnet, TheConversationAndTheKeyDecoderScanCommandsAlike) {
    struct Script {
        std::string Bytes, Data;
        bool SizeAnswered;
    };
    const Script cases[] = {
        {"a" + Will + Echo + "b" + Wont + Naws + "c", "abc", true},
        {Will + "\xFF" + Wont + Naws + "x", "x", true},
        {Do + "\xFF" + Compress2 + "y", "y", false},
        {Dont + "\xFF" + Sb + Naws + "\x00\x50\x00\x19"s + Se + "z", "z", true},
    };
    for (const Script& c : cases) {
        SetUp();
        Receive(c.Bytes);
        EXPECT_EQ(Data, c.Data) << testing::PrintToString(c.Bytes);
        EXPECT_EQ(line::TelnetCallerSeen().SizeAnswered, c.SizeAnswered)
            << testing::PrintToString(c.Bytes);

        EXPECT_EQ(Keys(c.Bytes), c.Data) << testing::PrintToString(c.Bytes);
    }
}

// A verb's option is one byte whatever it is, 0xFF too; what follows is the next command. Here a
// COMPRESS2 subnegotiation no one asked for, then keys zlib-compressed: none of them inflated,
// the compressed bytes the caller's as they came, and no "Zipped" typed. Cut anywhere across two
// reads, and byte by byte, the conversation and the key decoder see the same.
TEST_F(Telnet, AnOptionByteOf0xFFNeverLetsCompressionIn) {
    for (const std::string& verb : {Will, Wont, Do, Dont}) {
        const std::string stream = verb + "\xFF" + Compress2 + Zipped;
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            SetUp();
            Receive(stream.substr(0, cut));
            Receive(stream.substr(cut));
            ASSERT_EQ(Data, Zipped) << testing::PrintToString(verb) << " cut at " << cut;
        }
        SetUp();
        for (char b : stream) Receive(std::string(1, b));
        EXPECT_EQ(Data, Zipped);

        std::string keys = Keys(stream);
        EXPECT_EQ(keys.find("Zipped"), std::string::npos);
        EXPECT_EQ(keys.substr(0, 2), "x\x9C"s) << "the compressed bytes are keys as they came";
    }
}

// A subnegotiation as libtelnet reads it: its option is any byte, IAC IAC is a byte of it, IAC
// and a command byte other than SE ends it and is that command, and one past libtelnet's bound
// ends at the byte past it. What the scanner makes harmless is what libtelnet would act on; the
// key decoder drops the same.
TEST_F(Telnet, SubnegotiationsEndWhereLibtelnetEndsThem) {
    struct Case {
        std::string Bytes, Data;
        bool SizeAnswered;
    };
    const Case cases[] = {
        {Sb + "\xFF" + "ab" + Se + "c", "c", false},  // 0xFF as the option
        {Sb + "\x05" + "a\xFF\xFF\xFA\x56" + Se + "d", "d", false},  // IAC IAC: more of it
        {Sb + "\x05" + "a" + Wont + Naws + "e", "e", true},            // ended by IAC WONT
        {Sb + "\x56" + "a" + Wont + Naws + "j", "j", true},            // COMPRESS2 ended so
        // An ENVIRON libtelnet cannot parse, ended by IAC WILL: libtelnet would drop the WILL
        // and take the option byte after it as a command, here the SB of a COMPRESS2.
        {Sb + "\x24\x00"s + Will + "\xFA\x56" + Se, "\x56", false},
        {Sb + "\x05" + "a" + Compress2 + "f", "f", false},             // ended by another IAC SB
        {Sb + "\x05" + "a\xFF\xF1" + "g", "g", false},                 // ended by IAC NOP
        // One past the bound: the rest is dropped up to an IAC SE, a subnegotiation in it too.
        {Sb + "\x05" + std::string(16385, 'x') + "h" + Compress2 + Se + "i", "i", false},
    };
    for (const Case& c : cases) {
        SetUp();
        Receive(c.Bytes + Zipped);
        EXPECT_EQ(Data, c.Data + Zipped) << testing::PrintToString(c.Bytes.substr(0, 12));
        EXPECT_EQ(line::TelnetCallerSeen().SizeAnswered, c.SizeAnswered)
            << testing::PrintToString(c.Bytes.substr(0, 12));
        // The key decoder's bound is a telnet client's, far below libtelnet's.
        if (c.Bytes.size() < 64) {
            EXPECT_EQ(Keys(c.Bytes), c.Data) << testing::PrintToString(c.Bytes);
        }
    }
}

TEST_F(Telnet, FramingDoublesEvery0xFFAfterTheAnswersStillQueued) {
    Receive(Do + "\x63");  // an answer waits: WONT 0x63
    std::string update =
        "\x1b[1;1H\xFF"
        "a\xFF\xFF";
    char out[2 * 16 + line::TelnetControlCapacity];
    int n = line::TelnetFrame(update.data(), static_cast<int>(update.size()), out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), Will + Echo + Will + Sga + Will + Binary +
                                                            Do + Binary + Do + Naws + Do +
                                                            std::string(1, Ttype) + Wont + "\x63" +
                                                            "\x1b[1;1H\xFF\xFF"
                                                            "a\xFF\xFF\xFF\xFF");
    EXPECT_EQ(Control(), "");
}

}  // namespace
