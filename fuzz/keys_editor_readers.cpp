// Terminal input, arbitrary bytes, through the key decoder, the line editor and the value readers,
// the way the keyboard stream takes it: the decoder turns the bytes into keys (with the wait for
// more after an ESC running out at points the input chooses), the editor makes lines of the keys
// whenever a reader needs one, and ReadText, ReadNumber and SkipLine take values from the lines.
//
// What must hold: no crash and no hang; every line the editor leaves is at most 126 typed bytes
// of 32 and above behind which stands 13 10 (or a lone 26 while Ctrl-Z marks the end), so
// positions 126 and 127 only ever hold line ends; and each reader takes exactly what a reader
// written here from the rules takes, ReadNumber giving the same value and status as a number
// parser written here apart from the program's.
//
// Input: the tail holds the choices (switches, the points where the wait runs out, the readers to
// run in turn), the head the terminal bytes. When the keys run out the keyboard serves Enter; a
// reader that still wants lines after that ends the iteration.
#include <fuzzer/FuzzedDataProvider.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "console/editor.h"
#include "console/keys.h"
#include "files/readers.h"
#include "console/screen.h"
#include "files/text_stream.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"

namespace {

constexpr int MaxTimeouts = 8;
constexpr int MaxOps = 16;
constexpr int LinesAfterKeys = 2;  // lines of Enter alone served once the keys have run out
constexpr int MaxReads = 512;      // the readers run in turn; bounds an input stuck at a 26
constexpr uint8_t Enter = 13;

// The keyboard behind the stream: the decoded keys, then Enter for ever.
struct Keyboard {
    std::vector<uint8_t> Keys;
    size_t Next;
    int LinesAfterKeys;
    bool CtrlZMarksEnd;
    // Every byte the editor has put into the buffer, line after line, and where in it the
    // buffer's current line starts: the buffer's Position is LineBase + Position here.
    std::vector<uint8_t> History;
    size_t LineBase;
    std::jmp_buf Stop;
};

Keyboard K;

uint8_t TakeKey() {
    return K.Next < K.Keys.size() ? K.Keys[K.Next++] : Enter;
}

void CheckLine(const files::TextStream& s) {
    FUZZ_CHECK(s.Position == 0, "position %d after a line", s.Position);
    FUZZ_CHECK(s.End >= 1 && s.End <= files::BufferSize, "count %d", s.End);
    int typed;
    if (s.Buffer[s.End - 1] == files::CtrlZ) {
        FUZZ_CHECK(K.CtrlZMarksEnd, "a 26 ends the line while Ctrl-Z marks nothing");
        typed = s.End - 1;
    } else {
        FUZZ_CHECK(s.End >= 2 && s.Buffer[s.End - 2] == 13 && s.Buffer[s.End - 1] == 10,
                   "line of count %d does not end in 13 10", s.End);
        typed = s.End - 2;
    }
    FUZZ_CHECK(typed <= console::MaxTyped, "%d bytes typed", typed);
    for (int i = 0; i < typed; ++i)
        FUZZ_CHECK(s.Buffer[i] >= 32, "typed byte %d at %d", s.Buffer[i], i);
    FUZZ_CHECK(s.Buffer[126] < 32 && s.Buffer[127] < 32, "bytes 126, 127: %d %d", s.Buffer[126],
               s.Buffer[127]);
}

uint16_t ReadLine(files::TextStream& s) {
    FUZZ_CHECK(s.Position == s.End, "refill at position %d of %d", s.Position, s.End);
    FUZZ_CHECK(K.LineBase + s.End == K.History.size(), "history out of step");
    if (K.Next >= K.Keys.size() && ++K.LinesAfterKeys > LinesAfterKeys) std::longjmp(K.Stop, 1);
    K.LineBase = K.History.size();
    console::ReadLineEditor(s, TakeKey, K.CtrlZMarksEnd);
    CheckLine(s);
    K.History.insert(K.History.end(), s.Buffer, s.Buffer + s.End);
    return 0;
}

// The reference readers work on the history from an absolute position; -1 past its end.
int At(size_t p) {
    return p < K.History.size() ? K.History[p] : -1;
}

bool IsDigitOf(uint8_t c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// The number a token stands for, by its digits as text: no arithmetic can overflow before the
// range is known.
bool ReferenceNumber(const std::string& token, int32_t* value) {
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    bool hex = i < token.size() && token[i] == '$';
    if (hex) ++i;
    std::string digits = token.substr(i);
    if (digits.empty()) return false;
    for (char c : digits)
        if (!IsDigitOf(static_cast<uint8_t>(c), hex)) return false;
    size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "" : digits.substr(first);
    if (hex) {
        if (significant.size() > 8) return false;  // more than 32 bits
        uint32_t bits = 0;
        for (char c : significant) {
            uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            bits = bits << 4 | d;
        }
        if (negative) bits = ~bits + 1;
        std::memcpy(value, &bits, sizeof bits);
        return true;
    }
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (significant.size() > limit.size() ||
        (significant.size() == limit.size() && significant > limit))
        return false;
    int64_t v = 0;
    for (char c : significant) v = v * 10 + (c - '0');
    *value = static_cast<int32_t>(negative ? -v : v);
    return true;
}

struct Expected {
    size_t End;  // absolute position after the read
    int32_t Value;
    uint16_t Status;
    std::string Text;
};

Expected ReferenceReadNumber(size_t p) {
    while (At(p) >= 0 && At(p) <= 32 && At(p) != files::CtrlZ) ++p;
    std::string token;
    while (At(p) > 32 && token.size() < files::MaxToken) token += static_cast<char>(At(p++));
    Expected e{p, 0, 0, {}};
    if (!token.empty() && !ReferenceNumber(token, &e.Value)) {
        e.Value = 0;
        e.Status = files::NumberInvalid;
    }
    return e;
}

Expected ReferenceReadText(size_t p, int capacity) {
    Expected e{p, 0, 0, {}};
    while (static_cast<int>(e.Text.size()) < capacity && At(e.End) >= 0 && At(e.End) != 13 &&
           At(e.End) != files::CtrlZ)
        e.Text += static_cast<char>(At(e.End++));
    return e;
}

Expected ReferenceSkipLine(size_t p) {
    for (;;) {
        int b = At(p);
        if (b < 0 || b == files::CtrlZ) return {p, 0, 0, {}};
        ++p;
        if (b == 13) break;
    }
    if (At(p) == 10) ++p;
    return {p, 0, 0, {}};
}

enum Op : uint8_t { Text, Number, Skip, Number2, OpCount };

struct Choices {
    console::Dialect Mode;
    bool CtrlZMarksEnd;
    bool KeepStatus;  // leave a 106 standing, so later readers must do nothing
    std::vector<size_t> Timeouts;
    std::vector<uint8_t> Ops;
    std::vector<int> Capacities;
    std::vector<uint8_t> Bytes;
};

Choices Choose(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Choices c;
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    c.Mode = flags & 1 ? console::Dialect::Cp437 : console::Dialect::Utf8;
    c.CtrlZMarksEnd = flags & 2;
    c.KeepStatus = flags & 4;
    int timeouts = in.ConsumeIntegralInRange(0, MaxTimeouts);
    for (int i = 0; i < timeouts; ++i) c.Timeouts.push_back(in.ConsumeIntegral<uint16_t>());
    int ops = in.ConsumeIntegralInRange(1, MaxOps);
    for (int i = 0; i < ops; ++i) {
        c.Ops.push_back(in.ConsumeIntegral<uint8_t>() % OpCount);
        c.Capacities.push_back(c.Ops.back() == Text ? in.ConsumeIntegralInRange(1, 255) : 0);
    }
    c.Bytes = in.ConsumeRemainingBytes<uint8_t>();
    return c;
}

void Decode(const Choices& c) {
    console::KeyDecoder d;
    console::ResetDecoder(d, c.Mode);
    uint8_t out[4];  // the most a byte or a timeout may give
    auto keep = [&](int n) {
        FUZZ_CHECK(n >= 0 && n <= 4, "%d keys at once", n);
        K.Keys.insert(K.Keys.end(), out, out + n);
    };
    bool afterCr = false;  // the last byte was a CR that gave Enter
    for (size_t i = 0; i < c.Bytes.size(); ++i) {
        uint8_t b = c.Bytes[i];
        // Between keys (a cut UTF-8 character is not waited on the clock), and outside a telnet
        // command, which a UTF-8 terminal's decoder drops whole.
        bool ground = d.State == 0 && d.Commands.State == 0;
        // A telnet command's bytes leave a CR's line end waiting for its LF or NUL.
        bool command = d.Commands.State != 0 || (b == 0xFF && d.DropsTelnet && c.Mode == console::Dialect::Utf8);
        int n = console::FeedByte(d, b, out);
        keep(n);
        // Between keys, a byte that starts nothing is a key by itself: below 128 always, and every
        // byte on a code page 437 terminal. DEL is Backspace, LF is Enter, and the LF or NUL right
        // behind a CR that gave Enter is part of its line end.
        if (ground && afterCr && (b == 0x0A || b == 0)) {
            FUZZ_CHECK(n == 0, "the line end's byte %d after a CR gave %d keys", b, n);
        } else if (ground && b != 0x1B && (b < 0x80 || c.Mode == console::Dialect::Cp437)) {
            uint8_t key = b == 0x7F ? 8 : b == 0x0A ? 13 : b;
            FUZZ_CHECK(n == 1 && out[0] == key, "byte %d gave %d keys, first %d", b, n, out[0]);
        }
        if (!command) afterCr = b == 0x0D && n > 0 && out[n - 1] == 13;
        for (size_t t : c.Timeouts)
            if (t % (c.Bytes.size()) == i) {
                keep(console::DecoderTimeout(d, out));
                FUZZ_CHECK(d.State == 0, "still inside a key after the wait ran out");
                break;
            }
    }
    keep(console::DecoderTimeout(d, out));
    FUZZ_CHECK(d.State == 0, "still inside a key after the wait ran out");
}

void CheckRead(const Expected& e, const files::TextStream& s, const char* what) {
    size_t end = K.LineBase + s.Position;
    FUZZ_CHECK(end == e.End, "%s ended at %zu, expected %zu", what, end, e.End);
    FUZZ_CHECK(run::IoStatus() == e.Status, "%s: status %d, expected %d", what, run::IoStatus(),
               e.Status);
}

void RunReaders(const Choices& c, files::TextStream& s) {
    for (int n = 0; n < MaxReads; ++n) {
        size_t i = static_cast<size_t>(n) % c.Ops.size();
        size_t start = K.LineBase + s.Position;
        bool idle = run::IoStatus() != 0;  // readers then take nothing and keep the status
        uint16_t before = run::IoStatus();
        switch (c.Ops[i]) {
            case Text: {
                files::ShortString<255> text{};
                files::ReadText(s, text, c.Capacities[i]);
                Expected e = idle ? Expected{start, 0, before, {}}
                                  : ReferenceReadText(start, c.Capacities[i]);
                CheckRead(e, s, "ReadText");
                std::string got(reinterpret_cast<const char*>(text.Chars), text.Length);
                FUZZ_CHECK(got == e.Text, "ReadText took %zu bytes, expected %zu", got.size(),
                           e.Text.size());
                break;
            }
            case Number:
            case Number2: {
                int32_t value = files::ReadNumber(s);
                Expected e = idle ? Expected{start, 0, before, {}} : ReferenceReadNumber(start);
                CheckRead(e, s, "ReadNumber");
                FUZZ_CHECK(value == e.Value, "ReadNumber gave %d, expected %d", value, e.Value);
                break;
            }
            case Skip: {
                files::SkipLine(s);
                CheckRead(idle ? Expected{start, 0, before, {}} : ReferenceSkipLine(start), s,
                          "SkipLine");
                break;
            }
        }
        if (!c.KeepStatus) run::ResetForTests();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Choices c = Choose(data, size);
    run::ResetForTests();
    console::ResetScreen();
    K.Keys.clear();
    K.Next = 0;
    K.LinesAfterKeys = 0;
    K.CtrlZMarksEnd = c.CtrlZMarksEnd;
    K.History.clear();
    K.LineBase = 0;
    Decode(c);

    // The keyboard stream as it starts: reading, empty, every byte zero.
    static files::TextStream s;
    s = files::TextStream{};
    s.Mode = files::StreamMode::Reading;
    s.BufferRoutine = ReadLine;
    if (setjmp(K.Stop) == 0) RunReaders(c, s);

    FUZZ_CHECK(console::CursorColumn() >= 1 && console::CursorColumn() <= console::Width &&
                   console::CursorRow() >= 1 && console::CursorRow() <= console::Height,
               "cursor at %d,%d", console::CursorColumn(), console::CursorRow());
    run::ResetForTests();
    return 0;
}
