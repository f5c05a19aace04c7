// The key decoder: byte scripts in, PC keys out.
#include "console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using console::DecoderTimeout;
using console::DecoderWaiting;
using console::Dialect;
using console::ExtendedKey;
using console::FeedByte;
using console::KeyDecoder;
using console::ResetDecoder;

using Keys = std::vector<int>;

Keys Feed(KeyDecoder& d, const std::string& bytes) {
    Keys keys;
    for (char c : bytes) {
        uint8_t out[4];
        int n = FeedByte(d, static_cast<uint8_t>(c), out);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, 4);
        for (int i = 0; i < n; ++i) keys.push_back(out[i]);
    }
    return keys;
}

Keys Timeout(KeyDecoder& d) {
    uint8_t out[4];
    int n = DecoderTimeout(d, out);
    return Keys(out, out + n);
}

Keys Decode(Dialect mode, const std::string& bytes) {
    KeyDecoder d;
    ResetDecoder(d, mode);
    Keys keys = Feed(d, bytes);
    EXPECT_FALSE(DecoderWaiting(d)) << "left waiting after the whole input";
    return keys;
}

struct Case {
    const char* Bytes;
    Keys Expected;
};

TEST(KeyDecoder, Utf8CharactersBecomeCodePage437Bytes) {
    // clang-format off
    const Case cases[] = {
        {"a", {'a'}},
        {"\xC3\xA9", {0x82}},          // é
        {"\xE2\x96\x91", {0xB0}},      // ░
        {"\xC3\x9F", {0xE1}},          // ß
        {"\xE2\x8C\x82", {0x7F}},      // ⌂: a glyph, not the DEL key
        {"\xC3\xB6\xC3\xA9", {0x94, 0x82}},
        {"\xE2\x82\xAC", {}},          // €: not in code page 437
        {"\xF0\x9F\x98\x80", {}},      // an emoji
        {"\xE2\x98\xBA", {}},          // ☺ is the glyph of byte 1, but typing it is not Ctrl-A
        {"\xE2\x82\xAC" "x", {'x'}},   // and the decoder goes on after one
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(c.Expected, Decode(Dialect::Utf8, c.Bytes)) << c.Bytes;
}

TEST(KeyDecoder, BytesThatAreNotUtf8AreThemselves) {
    // clang-format off
    const Case cases[] = {
        {"\x94", {0x94}},                                  // stray continuation byte
        {"\x80\xBF", {0x80, 0xBF}},
        {"\xC3" "A", {0xC3, 'A'}},                         // lead byte, then no continuation
        {"\xC3\r", {0xC3, 13}},
        {"\xC3\xC3\xA9", {0xC3, 0x82}},                    // a new lead byte starts afresh
        {"\xC0\xAF", {0xC0, 0xAF}},                        // overlong '/'
        {"\xC1\x81", {0xC1, 0x81}},
        {"\xE0\x80\xAF", {0xE0, 0x80, 0xAF}},              // overlong, three bytes
        {"\xF0\x80\x80\xAF", {0xF0, 0x80, 0x80, 0xAF}},    // overlong, four bytes
        {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},              // a surrogate
        {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},    // past U+10FFFF
        {"\xF5\xFE", {0xF5, 0xFE}},
        {"\xE2\x96" "A", {0xE2, 0x96, 'A'}},               // cut short after a good byte
        {"\xF0\x9F\x98" "A", {0xF0, 0x9F, 0x98, 'A'}},     // four keys from one byte
        {"\xE2\x96\x1B[A", {0xE2, 0x96, ExtendedKey}},     // cut short by a sequence
        {"\xE2\x96\x7F", {0xE2, 0x96, 8}},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(c.Expected, Decode(Dialect::Utf8, c.Bytes)) << c.Bytes;
}

// A telnet client on a pty with no telnet server in front sends its commands among the keys. In
// UTF-8, where 0xFF is never part of a character, each is dropped whole; in code page 437 0xFF is
// the character it is; out of a telnet conversation (DropsTelnet off) 0xFF is the caller's own.
TEST(KeyDecoder, TelnetCommandsOnAPtyAreDroppedWhole) {
    using namespace std::string_literals;  // subnegotiations hold NUL bytes
    struct Script {
        std::string Bytes;
        Keys Expected;
    };
    // clang-format off
    const Script cases[] = {
        {"\xFF\xFB\x18\xFF\xFB\x1F\xFF\xFD\x03" "a"s, {'a'}},  // WILL TTYPE, WILL NAWS, DO SGA
        {"\xFF\xF4" "b"s, {'b'}},                           // IAC IP: no Ctrl-C
        {"\xFF\xFF" "c"s, {'c'}},                           // an escaped 0xFF is no character here
        {"\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0" "d"s, {'d'}},  // NAWS 80x25
        {"\xFF\xFA\x18\x00x\xFF\xFFy\xFF\xF0" "e"s, {'e'}},     // IAC IAC inside a subnegotiation
        {"\r\xFF\xFD\x01\n"s, {13}},                       // CR, a command, LF: one Enter
        {"\xC3\xFF\xFB\x01\xA9"s, {0x82}},                   // inside a character: it goes on
        {"\x1B\xFF\xF1[A"s, {ExtendedKey}},                // inside a sequence: IAC NOP
    };
    // clang-format on
    for (const Script& c : cases) EXPECT_EQ(c.Expected, Decode(Dialect::Utf8, c.Bytes)) << c.Bytes;

    // A subnegotiation that never ends gives the keys back after its bound.
    std::string endless = "\xFF\xFA\x18" + std::string(64, 'x') + "z";
    EXPECT_EQ(Keys{'z'}, Decode(Dialect::Utf8, endless));

    EXPECT_EQ((Keys{0xFF, 0xFB, 0x01}), Decode(Dialect::Cp437, "\xFF\xFB\x01"));
    KeyDecoder d;
    ResetDecoder(d, Dialect::Utf8, false);
    EXPECT_EQ((Keys{0xFF, 'a'}), Feed(d, "\xFF" "a"));
}

TEST(KeyDecoder, ControlBytes) {
    for (Dialect mode : {Dialect::Utf8, Dialect::Cp437}) {
        EXPECT_EQ(Keys{8}, Decode(mode, "\x7F"));  // DEL is Backspace
        EXPECT_EQ(Keys{8}, Decode(mode, "\x08"));
        EXPECT_EQ(Keys{13}, Decode(mode, "\r"));
        EXPECT_EQ(Keys{13}, Decode(mode, "\n"));  // LF is Enter, not the PC's Ctrl-J
        for (int b : {0, 1, 3, 4, 6, 9, 17, 19, 26, 31}) {
            std::string one(1, static_cast<char>(b));
            EXPECT_EQ(Keys{b}, Decode(mode, one)) << b;
        }
    }
}

// A line end is one Enter whichever of CR, LF, CR LF or CR NUL the terminal sends; the reads
// are fed one after another into the same decoder, so a line end may be cut between them.
TEST(KeyDecoder, EveryLineEndIsOneEnter) {
    struct Reads {
        std::vector<std::string> Pieces;
        Keys Expected;
    };
    // clang-format off
    const Reads cases[] = {
        {{"\n"}, {13}},
        {{"\r\n"}, {13}},
        {{"\r", "\n"}, {13}},                       // CR LF cut between two reads
        {{std::string("\r\0", 2)}, {13}},           // telnet's CR NUL
        {{"\r", std::string(1, '\0')}, {13}},
        {{std::string(1, '\0')}, {0}},              // NUL alone is a key as before
        {{"\n", std::string(1, '\0')}, {13, 0}},    // only a CR takes the NUL behind it
        {{"\n\n"}, {13, 13}},
        {{"\n\r"}, {13, 13}},
        {{"\r\r"}, {13, 13}},
        {{"\r\r\n"}, {13, 13}},
        {{"\r\n\n"}, {13, 13}},                     // only the byte right after the CR
        {{"\r\n\r\n"}, {13, 13}},
        {{"\r", "\r", "\n", "\n"}, {13, 13, 13}},
        {{"\ra\n"}, {13, 'a', 13}},
        {{"ab\ncd\n"}, {'a', 'b', 13, 'c', 'd', 13}},
        {{"\r\x1B[A\n"}, {13, ExtendedKey, 13}},
        {{"\x1B[1\r\n"}, {ExtendedKey, 13}},        // a CR that cuts a sequence short is Enter
        {{"\x1B\r\n"}, {ExtendedKey, 13}},          // Alt+Enter is no Enter: the LF is
        {{"\x1B\n"}, {ExtendedKey}},                // Alt+LF, as Alt+Enter
    };
    // clang-format on
    for (Dialect mode : {Dialect::Utf8, Dialect::Cp437})
        for (const Reads& c : cases) {
            KeyDecoder d;
            ResetDecoder(d, mode);
            Keys keys;
            std::string shown;
            for (const std::string& piece : c.Pieces) {
                Keys more = Feed(d, piece);
                keys.insert(keys.end(), more.begin(), more.end());
                for (char b : piece) shown += std::to_string(static_cast<uint8_t>(b)) + " ";
                shown += "| ";
            }
            EXPECT_FALSE(DecoderWaiting(d)) << shown;
            EXPECT_EQ(c.Expected, keys) << shown << (mode == Dialect::Utf8 ? "utf-8" : "cp437");
        }
    // A UTF-8 character cut short by a line end gives its bytes, then one Enter.
    EXPECT_EQ((Keys{0xC3, 13}), Decode(Dialect::Utf8, "\xC3\r\n"));
    EXPECT_EQ((Keys{0xC3, 13}), Decode(Dialect::Utf8, "\xC3\n"));
    // A lone Esc, known only after the wait, then a line end.
    KeyDecoder d;
    ResetDecoder(d, Dialect::Utf8);
    EXPECT_EQ(Keys{13}, Feed(d, "\r\x1B"));
    EXPECT_EQ(Keys{27}, Timeout(d));
    EXPECT_EQ(Keys{13}, Feed(d, "\n"));
}

TEST(KeyDecoder, EscapeSequencesAreOneExtendedKey) {
    // clang-format off
    const char* sequences[] = {
        "\x1B[A",          // up
        "\x1B[1;5C",       // Ctrl+right
        "\x1B[15~",        // F5
        "\x1B[?1;2c",      // a device attribute report
        "\x1BOP",          // F1
        "\x1BOH",          // Home
        "\x1BO2P",         // Shift+F1, old xterm
        "\x1B[[A",         // F1 on the Linux console
        "\x1B" "a",        // Alt+a
        "\x1B" "1",        // Alt+1
        "\x1B\x7F",        // Alt+Backspace
        "\x1B\r",          // Alt+Enter
        "\x1B\xC3\xA9",    // Alt+é
        "\x1B\xE2\x96\x91",
        "\x1B\x94",        // Alt+ a stray byte
        "\x1B\x1B[A",      // Alt+up
        "\x1B\x1BOP",
    };
    // clang-format on
    for (const char* seq : sequences) {
        EXPECT_EQ(Keys{ExtendedKey}, Decode(Dialect::Utf8, seq)) << seq + 1;
        // and the decoder is back between keys
        EXPECT_EQ((Keys{ExtendedKey, 'x'}), Decode(Dialect::Utf8, std::string(seq) + "x"))
            << seq + 1;
    }
    EXPECT_EQ((Keys{ExtendedKey, ExtendedKey}), Decode(Dialect::Utf8, "\x1B[A\x1B[B"));
}

TEST(KeyDecoder, ASequenceCutShortEndsAndTheByteCountsAgain) {
    // clang-format off
    const Case cases[] = {
        {"\x1B[1\r", {ExtendedKey, 13}},
        {"\x1B[1\x1B[A", {ExtendedKey, ExtendedKey}},
        {"\x1BO\x7F", {ExtendedKey, 8}},
        {"\x1B\x1B" "a", {ExtendedKey, 'a'}},         // Alt+Esc, then a
        {"\x1B\xC3" "a", {ExtendedKey, 'a'}},         // Alt+ a broken character
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, Decode(Dialect::Utf8, c.Bytes)) << c.Bytes + 1;
}

// Every split point: the first piece gives no key and leaves the decoder waiting, the rest
// finishes the key.
TEST(KeyDecoder, SequencesSplitAcrossReads) {
    // clang-format off
    const Case cases[] = {
        {"\x1B[1;5C", {ExtendedKey}},
        {"\x1BOP", {ExtendedKey}},
        {"\x1B\xE2\x96\x91", {ExtendedKey}},
        {"\xE2\x96\x91", {0xB0}},
        {"\xF0\x9F\x98\x80", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string all = c.Bytes;
        for (size_t cut = 1; cut < all.size(); ++cut) {
            KeyDecoder d;
            ResetDecoder(d, Dialect::Utf8);
            Keys first = Feed(d, all.substr(0, cut));
            // Only a sequence waits on the clock; a character cut short waits for its next byte.
            bool sequence = all[0] == '\x1B' && (cut == 1 || static_cast<uint8_t>(all[1]) < 0x80);
            EXPECT_EQ(sequence, DecoderWaiting(d)) << all.substr(1) << " cut at " << cut;
            Keys rest = Feed(d, all.substr(cut));
            bool altChar = all[0] == '\x1B' && static_cast<uint8_t>(all[1]) >= 0x80;
            // Alt+character gives its key at the lead byte and drops the rest
            if (!altChar || cut == 1) {
                EXPECT_TRUE(first.empty()) << all.substr(1) << " cut at " << cut;
                EXPECT_EQ(c.Expected, rest) << all.substr(1) << " cut at " << cut;
            } else {
                EXPECT_EQ(c.Expected, first) << all.substr(1) << " cut at " << cut;
                EXPECT_TRUE(rest.empty()) << all.substr(1) << " cut at " << cut;
            }
            EXPECT_FALSE(DecoderWaiting(d));
        }
    }
}

TEST(KeyDecoder, LoneEscIsEscOnlyAfterTheWait) {
    KeyDecoder d;
    ResetDecoder(d, Dialect::Utf8);
    EXPECT_FALSE(DecoderWaiting(d));
    EXPECT_TRUE(Timeout(d).empty());  // nothing pending, nothing given

    EXPECT_TRUE(Feed(d, "\x1B").empty());
    EXPECT_TRUE(DecoderWaiting(d));
    EXPECT_EQ(Keys{27}, Timeout(d));
    EXPECT_FALSE(DecoderWaiting(d));
    // the bytes after the wait are keys of their own
    EXPECT_EQ((Keys{'[', 'A'}), Feed(d, "[A"));

    // a sequence cut by the wait is an extended key; the rest, when it comes, is typed
    const char* cut[] = {"\x1B\x1B", "\x1B[", "\x1B[1;", "\x1BO", "\x1B[["};
    for (const char* prefix : cut) {
        ResetDecoder(d, Dialect::Utf8);
        EXPECT_TRUE(Feed(d, prefix).empty()) << prefix + 1;
        EXPECT_TRUE(DecoderWaiting(d));
        EXPECT_EQ(Keys{ExtendedKey}, Timeout(d)) << prefix + 1;
        EXPECT_EQ(Keys{'A'}, Feed(d, "A"));
    }

    // Esc, the wait, then another Esc and a sequence
    ResetDecoder(d, Dialect::Utf8);
    Feed(d, "\x1B");
    EXPECT_EQ(Keys{27}, Timeout(d));
    EXPECT_EQ(Keys{ExtendedKey}, Feed(d, "\x1B[B"));
}

// A slow line may split a character: it is not timed out, it waits for its next byte. A byte
// that does not continue it gives the held bytes as themselves (a code page 437 terminal).
TEST(KeyDecoder, UnfinishedCharacterWaitsForItsNextByte) {
    KeyDecoder d;
    ResetDecoder(d, Dialect::Utf8);
    EXPECT_TRUE(Feed(d, "\xE2\x96").empty());
    EXPECT_FALSE(DecoderWaiting(d));
    EXPECT_EQ(Keys{0xB0}, Feed(d, "\x91"));  // ░, however late
    EXPECT_TRUE(Feed(d, "\xC3").empty());
    EXPECT_EQ((Keys{0xC3, 13}), Feed(d, "\r"));

    // Alt+ a character that never finishes: its key is given already
    ResetDecoder(d, Dialect::Utf8);
    EXPECT_EQ(Keys{ExtendedKey}, Feed(d, "\x1B\xE2"));
    EXPECT_TRUE(Timeout(d).empty());
    EXPECT_EQ(Keys{'a'}, Feed(d, "a"));
}

TEST(KeyDecoder, Cp437ModeTakesEveryByteAsItself) {
    EXPECT_EQ((Keys{0xC3, 0xA9}), Decode(Dialect::Cp437, "\xC3\xA9"));
    EXPECT_EQ((Keys{0x82, 0xB0, 0xE1, 0xFF, 0x80}), Decode(Dialect::Cp437, "\x82\xB0\xE1\xFF\x80"));
    EXPECT_EQ((Keys{0xE2, 0x96}), Decode(Dialect::Cp437, "\xE2\x96"));  // nothing held back
    EXPECT_EQ(Keys{ExtendedKey}, Decode(Dialect::Cp437, "\x1B[A"));
    EXPECT_EQ(Keys{ExtendedKey}, Decode(Dialect::Cp437, "\x1BOP"));
    EXPECT_EQ((Keys{ExtendedKey, 0xA9}), Decode(Dialect::Cp437, "\x1B\xC3\xA9"));  // Alt+├, ⌐

    KeyDecoder d;
    ResetDecoder(d, Dialect::Cp437);
    Feed(d, "\x1B");
    EXPECT_TRUE(DecoderWaiting(d));
    EXPECT_EQ(Keys{27}, Timeout(d));
}

}  // namespace
