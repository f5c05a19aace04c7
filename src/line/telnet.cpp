#include "line/telnet.h"
#include "line/telnet_test_helper.h"

#include <cstddef>  // libtelnet.h uses size_t without its header

#include <libtelnet.h>

#include <cstring>

namespace line {

namespace {

// What the server offers (us) and accepts from the caller (him). An option not here is refused.
constexpr telnet_telopt_t Options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},   {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {-1, 0, 0},
};

// libtelnet grows its subnegotiation buffer up to this, and refuses a longer one.
constexpr int SubnegotiationBound = 16384;

struct TelnetState {
    telnet_t* Conversation;
    TelnetData Data;
    TelnetCaller Caller;
    // Negotiation bytes waiting to go: answers made while the caller's bytes were taken in.
    char Control[TelnetControlCapacity];
    int ControlLength;
    // While an update is framed, what libtelnet sends goes there instead.
    char* Framed;
    int FramedLength;
    // A subnegotiation past libtelnet's bound: it hands the rest on as data, which is dropped up
    // to the IAC SE that ends it.
    bool Overlong;
    bool WarmingUp;
    // libtelnet inflates the caller's bytes after any COMPRESS2 subnegotiation, agreed or not,
    // and its option table does not stop it. The scanner makes every such one harmless before
    // libtelnet sees it; should one ever get through all the same, nothing the caller sends from
    // then on is taken in, for none of it can be read as it came.
    bool Inflating;
    TelnetScanner Scan;  // the caller's bytes ahead of libtelnet, in libtelnet's own states
};

// Subnegotiations libtelnet would act on although no option was agreed: COMPRESS2 (it would
// inflate the rest of the caller's bytes), and ZMP, ENVIRON, NEW-ENVIRON and MSSP (it would
// allocate for each). The server asks for none of them.
constexpr uint8_t Unasked[] = {TELNET_TELOPT_COMPRESS2, TELNET_TELOPT_ZMP, TELNET_TELOPT_ENVIRON,
                               TELNET_TELOPT_NEW_ENVIRON, TELNET_TELOPT_MSSP};
// What such a subnegotiation is given instead: an option libtelnet only reports.
constexpr uint8_t Ignored = TELNET_TELOPT_EXOPL - 1;

constinit TelnetState Telnet{};

// Where a TelnetScanner stands.
enum ScanState : uint8_t {
    Ground,     // between commands
    AfterIac,   // the command byte is next
    Option,     // a verb's option is next
    SubOption,  // an unfollowed subnegotiation's option is next
    Sub,        // inside a followed subnegotiation
    SubIac,     // an IAC inside it: SE ends it, IAC is a byte of it, any other byte ends it too
};

// The byte after an IAC that is not another IAC, between commands or inside a subnegotiation
// (which it ends): a command of its own, or the start of one.
TelnetPart CommandByte(TelnetScanner& s, uint8_t byte) {
    if (byte >= TELNET_WILL) {  // WILL, WONT, DO, DONT
        s.Verb = byte;
        s.State = Option;
    } else {
        s.State = byte == TELNET_SB ? SubOption : Ground;
    }
    return TelnetPart::Command;
}

// A byte kept of a subnegotiation; the one past the bound is dropped and ends it.
TelnetPart SubByte(TelnetScanner& s) {
    if (s.SubLength < s.SubBound)
        ++s.SubLength;
    else
        s.State = Ground;
    return TelnetPart::SubBody;
}

void Queue(const char* bytes, size_t size) {
    if (Telnet.Framed) {
        memcpy(Telnet.Framed + Telnet.FramedLength, bytes, size);
        Telnet.FramedLength += static_cast<int>(size);
        return;
    }
    // A caller that floods the line with requests loses the answers that find no room; no
    // answer is owed twice, so nothing loops.
    if (size > sizeof Telnet.Control - static_cast<size_t>(Telnet.ControlLength)) return;
    memcpy(Telnet.Control + Telnet.ControlLength, bytes, size);
    Telnet.ControlLength += static_cast<int>(size);
}

// The terminal type in lower case (callers often send it in capitals), cut to fit.
void NoteType(const char* name) {
    TelnetCaller& c = Telnet.Caller;
    size_t n = 0;
    for (; name[n] && n + 1 < sizeof c.Type; ++n) {
        char ch = name[n];
        c.Type[n] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    c.Type[n] = 0;
    c.TypeAnswered = true;
    ++c.Types;
}

void NoteSize(const char* b, size_t size) {
    if (size < 4) return;
    auto byte = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(b[i])); };
    Telnet.Caller.Cols = byte(0) << 8 | byte(1);
    Telnet.Caller.Rows = byte(2) << 8 | byte(3);
    Telnet.Caller.SizeAnswered = true;
    ++Telnet.Caller.Resizes;
}

void OnEvent(telnet_t* t, telnet_event_t* ev, void*) {
    if (ev->type == TELNET_EV_COMPRESS && ev->compress.state) Telnet.Inflating = true;
    if (Telnet.WarmingUp || Telnet.Inflating) return;
    switch (ev->type) {
        case TELNET_EV_DATA:
            if (!Telnet.Overlong && Telnet.Data && ev->data.size > 0)
                Telnet.Data(reinterpret_cast<const uint8_t*>(ev->data.buffer),
                            static_cast<int>(ev->data.size));
            break;
        case TELNET_EV_SEND:
            Queue(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_IAC:
            if (ev->iac.cmd == TELNET_SE) Telnet.Overlong = false;
            break;
        case TELNET_EV_WARNING:
            // Debian's libtelnet 0.21 leaves errcode unset on its warnings (whatever the stack
            // held): this one is known by the function it comes from, the subnegotiation
            // buffer's.
            if (ev->error.func && strcmp(ev->error.func, "_buffer_byte") == 0)
                Telnet.Overlong = true;
            break;
        case TELNET_EV_WILL:
            if (ev->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(t);
            break;
        case TELNET_EV_WONT:
            if (ev->neg.telopt == TELNET_TELOPT_TTYPE) Telnet.Caller.TypeAnswered = true;
            if (ev->neg.telopt == TELNET_TELOPT_NAWS) Telnet.Caller.SizeAnswered = true;
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt == TELNET_TELOPT_NAWS) NoteSize(ev->sub.buffer, ev->sub.size);
            break;
        case TELNET_EV_TTYPE:
            if (ev->ttype.cmd == TELNET_TTYPE_IS && ev->ttype.name) NoteType(ev->ttype.name);
            break;
        default:
            break;
    }
}

// One subnegotiation as long as libtelnet takes, for an option nobody uses: its buffer grows to
// its bound now, at the start, and never again.
void GrowBuffer() {
    static char warm[SubnegotiationBound + 4];
    warm[0] = static_cast<char>(TELNET_IAC);
    warm[1] = static_cast<char>(TELNET_SB);
    warm[2] = static_cast<char>(TELNET_TELOPT_EXOPL - 1);
    memset(warm + 3, 'x', SubnegotiationBound - 1);
    warm[SubnegotiationBound + 2] = static_cast<char>(TELNET_IAC);
    warm[SubnegotiationBound + 3] = static_cast<char>(TELNET_SE);
    Telnet.WarmingUp = true;
    telnet_recv(Telnet.Conversation, warm, sizeof warm);
    Telnet.WarmingUp = false;
}

// The caller's bytes on their way in, before libtelnet takes them:
// - libtelnet reports no refusal of an option it has asked for and waits to hear of (a WONT while
//   it wants yes), so the caller's WONT NAWS and WONT TTYPE are noted here: else a caller that
//   refuses them would wait out CallerWaitMs for nothing;
// - a subnegotiation of an option in Unasked is turned into one of Ignored.
void BeforeLibtelnet(uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        TelnetPart part = ScanTelnet(Telnet.Scan, bytes[i]);
        if (part == TelnetPart::Option && Telnet.Scan.Verb == TELNET_WONT) {
            if (bytes[i] == TELNET_TELOPT_NAWS) Telnet.Caller.SizeAnswered = true;
            if (bytes[i] == TELNET_TELOPT_TTYPE) Telnet.Caller.TypeAnswered = true;
        } else if (part == TelnetPart::SubOption) {
            for (uint8_t unasked : Unasked)
                if (bytes[i] == unasked) bytes[i] = Ignored;
        }
    }
}

}  // namespace

bool StartTelnet(TelnetData data) {
    if (Telnet.Conversation) return true;
    Telnet = TelnetState{};
    Telnet.Data = data;
    Telnet.Scan.SubBound = SubnegotiationBound;
    Telnet.Conversation = telnet_init(Options, OnEvent, 0, nullptr);
    if (!Telnet.Conversation) return false;
    GrowBuffer();
    telnet_negotiate(Telnet.Conversation, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(Telnet.Conversation, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(Telnet.Conversation, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(Telnet.Conversation, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(Telnet.Conversation, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(Telnet.Conversation, TELNET_DO, TELNET_TELOPT_TTYPE);
    return true;
}

void SetTelnetData(TelnetData data) { Telnet.Data = data; }

void TelnetReceive(const uint8_t* bytes, int count) {
    if (!Telnet.Conversation) return;
    // Screened in a copy of their own, a piece at a time.
    static uint8_t piece[512];
    while (count > 0 && !Telnet.Inflating) {
        int n = count < static_cast<int>(sizeof piece) ? count : static_cast<int>(sizeof piece);
        memcpy(piece, bytes, static_cast<size_t>(n));
        BeforeLibtelnet(piece, n);
        telnet_recv(Telnet.Conversation, reinterpret_cast<const char*>(piece),
                    static_cast<size_t>(n));
        bytes += n;
        count -= n;
    }
}

int TelnetTakeControl(char* out, int capacity) {
    int n = Telnet.ControlLength < capacity ? Telnet.ControlLength : capacity;
    memcpy(out, Telnet.Control, static_cast<size_t>(n));
    memmove(Telnet.Control, Telnet.Control + n, static_cast<size_t>(Telnet.ControlLength - n));
    Telnet.ControlLength -= n;
    return n;
}

int TelnetFrame(const char* in, int count, char* out) {
    int n = TelnetTakeControl(out, TelnetControlCapacity);
    if (count <= 0 || !Telnet.Conversation) return n;
    Telnet.Framed = out;
    Telnet.FramedLength = n;
    telnet_send(Telnet.Conversation, in, static_cast<size_t>(count));
    Telnet.Framed = nullptr;
    return Telnet.FramedLength;
}

const TelnetCaller& TelnetCallerSeen() { return Telnet.Caller; }

TelnetPart ScanTelnet(TelnetScanner& s, uint8_t byte) {
    switch (s.State) {
        case Ground:
            if (byte != TELNET_IAC) return TelnetPart::Data;
            s.State = AfterIac;
            return TelnetPart::Command;
        case AfterIac:
            if (byte != TELNET_IAC) return CommandByte(s, byte);
            s.State = Ground;
            return TelnetPart::Doubled;
        case Option:
            s.State = Ground;
            return TelnetPart::Option;
        case SubOption:
            s.SubLength = 0;
            s.State = Sub;
            return TelnetPart::SubOption;
        case Sub:
            if (byte != TELNET_IAC) return SubByte(s);
            s.State = SubIac;
            return TelnetPart::SubBody;
        default:  // SubIac
            if (byte == TELNET_SE) {
                s.State = Ground;
                return TelnetPart::SubBody;
            }
            if (byte != TELNET_IAC) return CommandByte(s, byte);
            s.State = Sub;
            return SubByte(s);
    }
}

void EndTelnetForTests() {
    if (Telnet.Conversation) telnet_free(Telnet.Conversation);
    Telnet = TelnetState{};
}

}  // namespace line
