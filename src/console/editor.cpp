#include "console/editor.h"

#include "console/screen.h"

namespace console {

namespace {

enum Edit : uint8_t {
    Ignore,
    Store,      // a byte of the line
    Finish,     // Enter
    Erase,      // one byte back
    EraseAll,   // back to the start of the line
    RecallOne,  // one byte of what the buffer still holds
    RecallAll,  // as much of it as recalls
    EndMark,    // Ctrl-Z, only while it marks the end of input
};

constexpr auto MakeEdits() {
    struct Table {
        Edit Of[256];
    } t{};
    for (int k = 32; k < 256; ++k) t.Of[k] = Store;
    t.Of[13] = Finish;
    t.Of[8] = Erase;      // Backspace
    t.Of[19] = Erase;     // Ctrl-S
    t.Of[27] = EraseAll;  // Esc
    t.Of[1] = EraseAll;   // Ctrl-A
    t.Of[4] = RecallOne;  // Ctrl-D
    t.Of[6] = RecallAll;  // Ctrl-F
    t.Of[26] = EndMark;   // Ctrl-Z
    return t;
}
constexpr auto Edits = MakeEdits();

// The line being typed: Buffer[0, Typed) of the stream. Buffer[Typed, Limit) still holds bytes
// that a recall may bring back.
struct Line {
    files::TextStream* S;
    int Typed;
    int Limit;
};

bool EraseOne(Line& l) {
    if (l.Typed == 0) return false;
    DrawChar(8);
    DrawChar(32);
    DrawChar(8);
    --l.Typed;
    return true;
}

// Positions MaxTyped and above only hold line ends, so a recall never reaches them.
bool RecallStep(Line& l) {
    if (l.Typed >= l.Limit || l.Typed >= MaxTyped) return false;
    uint8_t b = l.S->Buffer[l.Typed];
    if (b < 32) return false;
    DrawChar(b);
    ++l.Typed;
    return true;
}

void StoreKey(Line& l, uint8_t key) {
    if (l.Typed == MaxTyped) return;
    l.S->Buffer[l.Typed] = key;
    DrawChar(key);
    ++l.Typed;
    if (l.Typed > l.Limit) l.Limit = l.Typed;
}

}  // namespace

void ReadLineEditor(files::TextStream& s, KeySource takeKey, bool ctrlZMarksEnd) {
    Line l{&s, 0, s.Position};
    int count = -1;
    while (count < 0) {
        uint8_t key = takeKey();
        switch (Edits.Of[key]) {
            case Ignore:
                break;
            case Store:
                StoreKey(l, key);
                break;
            case Finish:
                DrawChar(13);
                DrawChar(10);
                s.Buffer[l.Typed] = 13;
                s.Buffer[l.Typed + 1] = 10;
                count = l.Typed + 2;
                break;
            case Erase:
                EraseOne(l);
                break;
            case EraseAll:
                while (EraseOne(l)) {
                }
                break;
            case RecallOne:
                RecallStep(l);
                break;
            case RecallAll:
                while (RecallStep(l)) {
                }
                break;
            case EndMark:
                if (!ctrlZMarksEnd) break;
                s.Buffer[l.Typed] = files::CtrlZ;
                count = l.Typed + 1;
                break;
        }
    }
    s.Position = 0;
    s.End = static_cast<uint16_t>(count);
}

}  // namespace console
