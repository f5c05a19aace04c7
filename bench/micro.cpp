// Micro-benchmarks of the hot paths: drawing a glyph, one scroll, one full-screen terminal
// update, key decoding and number reading. Each reports ns per item (glyph, scroll, cell, byte,
// token); items_per_second is the same figure the other way up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/keys.h"
#include "files/readers.h"
#include "console/screen.h"
#include "console/renderer.h"
#include "files/text_stream.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"

namespace {

using namespace console;
using namespace files;

// Records what one iteration handles, so the summary can give ns per item.
void NsPerItem(benchmark::State& state, double itemsPerIteration, const char* item) {
    state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) *
                                                 itemsPerIteration));
    state.counters["items"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * itemsPerIteration,
        benchmark::Counter::kAvgIterations);
    state.SetLabel(item);
}

// A whole screen's update per iteration: the time per cell, and the bytes a frame took.
void PerCellOfFrames(benchmark::State& state, int64_t bytes) {
    state.counters["bytes/frame"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    NsPerItem(state, Width * Height, "cell");
}

// Printable glyphs, the advert's kind of text: every byte from 32 to 255.
std::vector<uint8_t> Glyphs(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(32 + (i * 37) % 224);
    return out;
}

// DrawChar per glyph on rows 1-24: wraps after column 80 but never scrolls.
void BM_DrawChar(benchmark::State& state) {
    ResetScreen();
    constexpr int Cells = Width * (Height - 1);
    std::vector<uint8_t> text = Glyphs(Cells);
    for (auto _ : state) {
        MoveCursor(1, 1);
        for (uint8_t b : text) DrawChar(b);
        benchmark::ClobberMemory();
    }
    NsPerItem(state, Cells, "glyph");
}
BENCHMARK(BM_DrawChar);

// DrawChars per byte of advert text (lines of 0 to 79 glyphs, CR LF, scrolling), in the
// 128-byte pieces the screen stream hands over.
void BM_DrawChars(benchmark::State& state) {
    ResetScreen();
    std::vector<uint8_t> text;
    uint32_t seed = 437;
    while (text.size() < 64 * 1024) {
        seed = seed * 1103515245u + 12345u;
        for (uint32_t n = (seed >> 16) % 80; n > 0; --n)
            text.push_back(static_cast<uint8_t>(32 + (text.size() * 37) % 224));
        text.push_back(13);
        text.push_back(10);
    }
    const int size = static_cast<int>(text.size());
    for (auto _ : state) {
        for (int at = 0; at < size; at += 128)
            DrawChars(text.data() + at, size - at < 128 ? size - at : 128);
        benchmark::ClobberMemory();
    }
    NsPerItem(state, size, "byte");
}
BENCHMARK(BM_DrawChars);

// One scroll: a line feed on row 25.
void BM_Scroll(benchmark::State& state) {
    ResetScreen();
    constexpr int Batch = 100;
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            MoveCursor(1, Height);
            DrawChar(10);
        }
        benchmark::ClobberMemory();
    }
    NsPerItem(state, Batch, "scroll");
}
BENCHMARK(BM_Scroll);

// Fills the model so that every cell differs from the fill before (phase 0 or 1). With
// colourful, each cell also differs in colour from its neighbour, so every cell needs an SGR.
void FillScreen(int phase, bool colourful) {
    MoveCursor(1, 1);
    for (int i = 0; i < Width * Height - 1; ++i) {
        SetTextAttribute(static_cast<uint8_t>(colourful ? 1 + (i + phase) % 15 : 15));
        DrawChar(static_cast<uint8_t>(phase ? 'a' + i % 26 : 0xB0 + i % 48));
    }
    // The bottom-right cell would scroll: placed by hand.
    MoveCursor(Width, Height);
    SetTextAttribute(static_cast<uint8_t>(colourful ? 1 + phase : 15));
}

// One full-screen update with every cell changed, against what the terminal already shows (the
// renderer's diff finds all 2000 cells different); colourful: a colour change at every cell.
void BM_FullScreenUpdate(benchmark::State& state, bool colourful) {
    static char out[1 << 20];
    ResetScreen();
    ResetRenderer({Width, Height, Dialect::Utf8, Palette::Ansi16, true, true});
    FillScreen(0, colourful);
    RenderUpdate(out, sizeof out);
    int phase = 1;
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FillScreen(phase, colourful);
        phase ^= 1;
        state.ResumeTiming();
        int n = RenderUpdate(out, sizeof out);
        benchmark::DoNotOptimize(n);
        bytes += n;
    }
    PerCellOfFrames(state, bytes);
}
BENCHMARK_CAPTURE(BM_FullScreenUpdate, one_colour, false);
BENCHMARK_CAPTURE(BM_FullScreenUpdate, colour_per_cell, true);

// The first frame after ResetRenderer: the clear and every cell painted.
void BM_FirstFrame(benchmark::State& state) {
    static char out[1 << 20];
    ResetScreen();
    FillScreen(0, false);
    int64_t bytes = 0;
    for (auto _ : state) {
        ResetRenderer({Width, Height, Dialect::Utf8, Palette::Ansi16, true, true});
        int n = RenderUpdate(out, sizeof out);
        benchmark::DoNotOptimize(n);
        bytes += n;
    }
    PerCellOfFrames(state, bytes);
}
BENCHMARK(BM_FirstFrame);

// Key decoding per byte, by kind of input: a unit repeated to 4 KB.
std::string Repeated(const char* unit) {
    std::string out;
    while (out.size() < 4096) out += unit;
    return out;
}

void BM_FeedByte(benchmark::State& state, const char* unit) {
    std::string input = Repeated(unit);
    KeyDecoder d;
    ResetDecoder(d, Dialect::Utf8);
    uint8_t keys[8];
    for (auto _ : state) {
        int total = 0;
        for (char c : input) total += FeedByte(d, static_cast<uint8_t>(c), keys);
        benchmark::DoNotOptimize(total);
    }
    NsPerItem(state, static_cast<double>(input.size()), "byte");
}
BENCHMARK_CAPTURE(BM_FeedByte, ascii, "Ada Byron, London 12345\r");
// UTF-8 characters that code page 437 has, and one it lacks (the euro sign).
BENCHMARK_CAPTURE(BM_FeedByte, utf8,
                  "J\xc3\xb6rg \xe2\x96\x91\xe2\x96\x92\xe2\x96\x93 \xc3\xa9\xe2\x82\xac\r");
// Arrows, a function key in both forms, Home, Alt+x.
BENCHMARK_CAPTURE(BM_FeedByte, escapes, "\x1b[A\x1b[B\x1bOP\x1b[15~\x1b[H\x1bx");

// Tokens as applicants type them: small, large, signed, hexadecimal.
const char* const Tokens[] = {"12345", "33600", "-7", "2147483647", "$7FFF", "+0", "14400", "-$10"};
constexpr int TokenCount = sizeof Tokens / sizeof Tokens[0];

void BM_ParseNumber(benchmark::State& state) {
    for (auto _ : state) {
        int32_t sum = 0;
        for (const char* t : Tokens) {
            int32_t v;
            ParseNumber(reinterpret_cast<const uint8_t*>(t), static_cast<int>(strlen(t)), &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    NsPerItem(state, TokenCount, "token");
}
BENCHMARK(BM_ParseNumber);

// ReadNumber on a memory stream: the tokens, blank separated, refilled 128 bytes at a time as a
// device would.
struct MemorySource {
    std::string Text;
    size_t At;
} Source;

uint16_t RefillFromMemory(files::TextStream& s) {
    for (int i = 0; i < files::BufferSize; ++i) {
        s.Buffer[i] = static_cast<uint8_t>(Source.Text[Source.At]);
        Source.At = (Source.At + 1) % Source.Text.size();
    }
    s.Position = 0;
    s.End = files::BufferSize;
    return 0;
}

void BM_ReadNumber(benchmark::State& state) {
    Source.Text.clear();
    for (const char* t : Tokens) Source.Text += std::string(t) + " ";
    Source.At = 0;
    files::TextStream s{};
    s.Mode = files::StreamMode::Reading;
    s.BufferRoutine = RefillFromMemory;
    run::ResetForTests();
    for (auto _ : state) {
        int32_t sum = 0;
        for (int i = 0; i < TokenCount; ++i) sum += ReadNumber(s);
        benchmark::DoNotOptimize(sum);
    }
    if (run::IoStatus() != 0) state.SkipWithError("a token did not read");
    NsPerItem(state, TokenCount, "token");
}
BENCHMARK(BM_ReadNumber);

// The usual console output, then one summary line per benchmark: ns per item.
class Summary : public benchmark::ConsoleReporter {
public:
    Summary() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions, the median of them; otherwise the one run.
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (r.error_occurred || !(median || single)) continue;
            auto items = r.counters.find("items");
            if (items == r.counters.end() || items->second.value <= 0) continue;
            double ns = r.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(r.time_unit) / items->second.value;
            lines_.push_back({r.run_name.function_name + (r.run_name.args.empty() ? "" : "/") +
                                  r.run_name.args,
                              r.report_label, ns});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Line& l : lines_)
            printf("micro %-44s %10.2f ns per %s\n", l.Name.c_str(), l.Ns, l.Item.c_str());
    }

private:
    struct Line {
        std::string Name, Item;
        double Ns;
    };
    std::vector<Line> lines_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
