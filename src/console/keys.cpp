#include "console/keys.h"

#include "cp437/glyphs.h"

namespace console {

namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t Del = 0x7F;
constexpr uint8_t Backspace = 0x08;
constexpr uint8_t Cr = 0x0D;
constexpr uint8_t Lf = 0x0A;

// A subnegotiation longer than its option and this many bytes is no telnet client's: the bytes
// after the one past it are keys again.
constexpr uint16_t SubnegotiationBound = 63;

// What a byte can be to the grammar. High bytes are Lead or Cont only in Utf8 mode.
enum Class : uint8_t {
    ClassEsc,      // 0x1B
    ClassBracket,  // '['
    ClassO,        // 'O'
    ClassParam,    // 0x20-0x3F: parameters and intermediates of a sequence
    ClassFinal,    // 0x40-0x7E except '[' and 'O'
    ClassControl,  // 0x00-0x1F except ESC, and DEL
    ClassLead,     // a byte that may start a UTF-8 character (C2-F4)
    ClassCont,     // a UTF-8 continuation byte (80-BF)
    ClassHigh,     // any other byte above 0x7F
    ClassCount
};

enum State : uint8_t {
    Ground,      // between keys
    Utf8,        // inside a UTF-8 character: Need more bytes, Held so far
    Escape,      // ESC seen
    MetaEscape,  // ESC ESC: Alt+Esc, or Alt+ a sequence
    CsiStart,    // ESC [ (or ESC O): nothing of the body yet
    Csi,         // inside a sequence's parameters
    OneMore,     // ESC [ [: the Linux console's function keys, one byte to go
    AltSwallow,  // Alt+ a UTF-8 character: its continuation bytes are dropped
    StateCount
};

enum Action : uint8_t {
    Key,       // the byte is a key by itself
    Hold,      // the byte belongs to a sequence: go on to Next
    Lead,      // the byte starts a UTF-8 character
    Cont,      // the byte continues a UTF-8 character
    Broken,    // the UTF-8 character is invalid: its bytes are keys, the byte is decoded fresh
    Ext,       // the byte ends a sequence: one extended key
    ExtFresh,  // the byte cannot continue the sequence: extended key, the byte decoded fresh
    AltLead,   // Alt+ a UTF-8 character: extended key, then drop its continuation bytes
    Swallow,   // a dropped continuation byte
    Fresh,     // the byte ends the dropping and is decoded fresh
};

struct Step {
    Action Do;
    State Next;
};

// The steps the grammar is written in.
constexpr Step Own{Key, Ground};       // a key by itself
constexpr Step Ends{Ext, Ground};      // the last byte of a sequence
constexpr Step Cut{ExtFresh, Ground};  // a byte that breaks into a sequence
constexpr Step Bad{Broken, Ground};    // a byte that breaks into a UTF-8 character
constexpr Step Start{Lead, Utf8};
constexpr Step More{Cont, Utf8};
constexpr Step AltChar{AltLead, AltSwallow};
constexpr Step Drop{Swallow, AltSwallow};
constexpr Step Redo{Fresh, Ground};
constexpr Step Go(State next) { return Step{Hold, next}; }

// Row per state, column per class. The Ground row never asks for a fresh decode, so a byte is
// looked at twice at most.
// clang-format off
constexpr Step Grammar[StateCount][ClassCount] = {
    //  Esc             '['           'O'           Param     Final Control Lead     Cont  High
    {Go(Escape),     Own,          Own,          Own,      Own,  Own,    Start,   Own,  Own},   // Ground
    {Bad,            Bad,          Bad,          Bad,      Bad,  Bad,    Bad,     More, Bad},   // Utf8
    {Go(MetaEscape), Go(CsiStart), Go(CsiStart), Ends,     Ends, Ends,   AltChar, Ends, Ends},  // Escape
    {Cut,            Go(CsiStart), Go(CsiStart), Cut,      Cut,  Cut,    Cut,     Cut,  Cut},   // MetaEscape
    {Cut,            Go(OneMore),  Ends,         Go(Csi),  Ends, Cut,    Cut,     Cut,  Cut},   // CsiStart
    {Cut,            Ends,         Ends,         Go(Csi),  Ends, Cut,    Cut,     Cut,  Cut},   // Csi
    {Cut,            Ends,         Ends,         Ends,     Ends, Cut,    Cut,     Cut,  Cut},   // OneMore
    {Redo,           Redo,         Redo,         Redo,     Redo, Redo,   Redo,    Drop, Redo},  // AltSwallow
};
// clang-format on

constexpr Class ClassOfLow(int b) {
    if (b == Esc) return ClassEsc;
    if (b == '[') return ClassBracket;
    if (b == 'O') return ClassO;
    if (b < 0x20 || b == Del) return ClassControl;
    if (b < 0x40) return ClassParam;
    return ClassFinal;
}

constexpr auto MakeClasses() {
    struct Table {
        Class Of[2][256];
    } t{};
    for (int b = 0; b < 256; ++b) {
        Class utf8 = ClassHigh;
        if (b < 0x80)
            utf8 = ClassOfLow(b);
        else if (b < 0xC0)
            utf8 = ClassCont;
        else if (b >= 0xC2 && b <= 0xF4)
            utf8 = ClassLead;
        t.Of[static_cast<int>(Dialect::Utf8)][b] = utf8;
        t.Of[static_cast<int>(Dialect::Cp437)][b] = b < 0x80 ? ClassOfLow(b) : ClassHigh;
    }
    return t;
}
constexpr auto Classes = MakeClasses();

// UTF-8 lead bytes: how many bytes follow, the payload bits of the lead, and the range the next
// byte must lie in. The narrowed ranges reject overlongs, surrogates and code points past
// U+10FFFF at the second byte.
struct LeadRule {
    uint8_t First, Last;
    uint8_t Need;
    uint8_t Bits;
    uint8_t Low, High;
};
constexpr LeadRule LeadRules[] = {
    {0xC2, 0xDF, 1, 0x1F, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0x0F, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x0F, 0x80, 0xBF}, {0xED, 0xED, 2, 0x0F, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x0F, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x07, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x07, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x07, 0x80, 0x8F},
};

// Only ever asked about bytes of ClassLead, all of which have a rule.
const LeadRule& RuleOf(uint8_t lead) {
    for (const LeadRule& r : LeadRules)
        if (lead >= r.First && lead <= r.Last) return r;
    return LeadRules[0];
}

// A byte that is a key by itself: DEL is the Backspace key, LF is Enter (a cooked terminal's
// typed-ahead Enter, or a client that ends lines with LF), everything else is its own key.
uint8_t KeyOf(uint8_t b) {
    if (b == Del) return Backspace;
    if (b == Lf) return Cr;
    return b;
}

int ReplayHeld(KeyDecoder& d, uint8_t* out) {
    int n = 0;
    for (int i = 0; i < d.HeldCount; ++i) out[n++] = d.Held[i];
    d.HeldCount = 0;
    d.Need = 0;
    return n;
}

// One byte through the grammar. Sets *again when the byte must be decoded once more from
// Ground.
int Decode(KeyDecoder& d, uint8_t b, uint8_t* out, bool* again) {
    const Step& step = Grammar[d.State][Classes.Of[static_cast<int>(d.Speaks)][b]];
    d.State = step.Next;
    *again = false;
    switch (step.Do) {
        case Key:
            d.AfterCr = b == Cr;
            out[0] = KeyOf(b);
            return 1;
        case Hold:
            return 0;
        case Lead: {
            const LeadRule& r = RuleOf(b);
            d.Held[0] = b;
            d.HeldCount = 1;
            d.Need = r.Need;
            d.Pending = b & r.Bits;
            return 0;
        }
        case Cont: {
            if (d.HeldCount == 1) {
                const LeadRule& r = RuleOf(d.Held[0]);
                if (b < r.Low || b > r.High) {
                    d.State = Ground;
                    *again = true;
                    return ReplayHeld(d, out);
                }
            }
            d.Held[d.HeldCount++] = b;
            d.Pending = (d.Pending << 6) | (b & 0x3Fu);
            if (--d.Need > 0) return 0;
            d.State = Ground;
            d.HeldCount = 0;
            int key = cp437::Cp437FromCodePoint(d.Pending);
            if (key < 0) return 0;  // code page 437 has no such character
            out[0] = static_cast<uint8_t>(key);
            return 1;
        }
        case Broken:
            *again = true;
            return ReplayHeld(d, out);
        case Ext:
            out[0] = ExtendedKey;
            return 1;
        case ExtFresh:
            *again = true;
            out[0] = ExtendedKey;
            return 1;
        case AltLead:
            d.Need = RuleOf(b).Need;
            out[0] = ExtendedKey;
            return 1;
        case Swallow:
            if (--d.Need == 0) d.State = Ground;
            return 0;
        case Fresh:
            d.Need = 0;
            *again = true;
            return 0;
    }
    return 0;
}

}  // namespace

void ResetDecoder(KeyDecoder& d, Dialect dialect, bool dropsTelnet) {
    d = KeyDecoder{};
    d.Speaks = dialect;
    d.DropsTelnet = dropsTelnet;
    d.Commands.SubBound = SubnegotiationBound;
}

int FeedByte(KeyDecoder& d, uint8_t byte, uint8_t* out) {
    // A telnet command leaves everything else as it was, a CR's Enter waiting for its LF too.
    if (d.DropsTelnet && d.Speaks == Dialect::Utf8 &&
        line::ScanTelnet(d.Commands, byte) != line::TelnetPart::Data)
        return 0;
    // A CR that gave Enter leaves the decoder between keys, so only the byte right after it is
    // looked at: the second half of a CR LF or telnet's CR NUL line end.
    bool afterCr = d.AfterCr;
    d.AfterCr = false;
    if (afterCr && (byte == Lf || byte == 0)) return 0;
    bool again = false;
    int n = Decode(d, byte, out, &again);
    if (again) {
        bool unused = false;
        n += Decode(d, byte, out + n, &unused);
    }
    return n;
}

// Only an escape sequence is waited for with a clock: a lone ESC is the Esc key. A UTF-8
// character cut short waits for its next byte however long it takes (a slow line may split it);
// a byte that does not continue it gives the held bytes as themselves.
bool DecoderWaiting(const KeyDecoder& d) {
    return d.State != Ground && d.State != Utf8 && d.State != AltSwallow;
}

int DecoderTimeout(KeyDecoder& d, uint8_t* out) {
    State was = static_cast<State>(d.State);
    d.State = Ground;
    switch (was) {
        case Ground:
            return 0;
        case Utf8:
            return ReplayHeld(d, out);
        case Escape:
            out[0] = Esc;
            return 1;
        case AltSwallow:
            d.Need = 0;
            return 0;
        default:
            out[0] = ExtendedKey;
            return 1;
    }
}

}  // namespace console
