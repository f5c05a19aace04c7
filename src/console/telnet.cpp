#include "console/telnet.h"
#include "console/telnet_test_helper.h"

#include <cstddef>  // libtelnet.h uses size_t without its header

#include <libtelnet.h>

#include <cstring>

namespace console {

namespace {

// What the server offers (us) and accepts from the caller (him). An option not here is refused.
constexpr telnet_telopt_t Options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},  {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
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
    // While a frame is built, what libtelnet sends goes there instead.
    char* Frame;
    int FrameLength;
    // A subnegotiation past libtelnet's bound: it hands the rest on as data, which is dropped up
    // to the IAC SE that ends it.
    bool Overlong;
    bool WarmingUp;
    uint8_t Scan;  // NoteRefusals' place: 0, after IAC, after IAC WONT
};

constinit TelnetState Telnet{};

void Queue(const char* bytes, size_t size) {
    if (Telnet.Frame) {
        memcpy(Telnet.Frame + Telnet.FrameLength, bytes, size);
        Telnet.FrameLength += static_cast<int>(size);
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
    if (Telnet.WarmingUp) return;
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

// libtelnet reports no refusal of an option it has asked for and waits to hear of (a WONT while it
// wants yes), so the caller's WONT NAWS and WONT TTYPE are looked for here, in the bytes on their
// way in: else a caller that refuses them would wait out CallerWaitMs for nothing.
void NoteRefusals(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        if (Telnet.Scan == 0) {
            Telnet.Scan = b == TELNET_IAC ? 1 : 0;
        } else if (Telnet.Scan == 1) {
            Telnet.Scan = b == TELNET_WONT ? 2 : 0;  // IAC IAC is a data byte
        } else {
            if (b == TELNET_TELOPT_NAWS) Telnet.Caller.SizeAnswered = true;
            if (b == TELNET_TELOPT_TTYPE) Telnet.Caller.TypeAnswered = true;
            Telnet.Scan = 0;
        }
    }
}

}  // namespace

bool StartTelnet(TelnetData data) {
    if (Telnet.Conversation) return true;
    Telnet = TelnetState{};
    Telnet.Data = data;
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

bool TelnetStarted() { return Telnet.Conversation != nullptr; }

void SetTelnetData(TelnetData data) { Telnet.Data = data; }

void TelnetReceive(const uint8_t* bytes, int count) {
    if (!Telnet.Conversation || count <= 0) return;
    NoteRefusals(bytes, count);
    telnet_recv(Telnet.Conversation, reinterpret_cast<const char*>(bytes),
                static_cast<size_t>(count));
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
    Telnet.Frame = out;
    Telnet.FrameLength = n;
    telnet_send(Telnet.Conversation, in, static_cast<size_t>(count));
    Telnet.Frame = nullptr;
    return Telnet.FrameLength;
}

const TelnetCaller& TelnetCallerSeen() { return Telnet.Caller; }

void EndTelnetForTests() {
    if (Telnet.Conversation) telnet_free(Telnet.Conversation);
    Telnet = TelnetState{};
}

}  // namespace console
