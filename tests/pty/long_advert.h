// The long adverts: an advert of numbered lines long enough to outlast the program's first update
// to the terminal, and the helpers that hold the program in the middle of it; and an advert that
// stalls an output nobody reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pty {

class Session;

// An advert of numbered lines, each one different (AdvertLine(1) to AdvertLine(LongAdvertLines),
// CR LF after each), long enough (24 MB) to outlast the program's first update to the terminal.
constexpr int LongAdvertLines = 750000;
constexpr std::string_view LongAdvertText = "QUiVET COURiERS want you";  // in every line
std::string AdvertLine(int i);
const std::string& LongAdvert();
// The program sleeps with the advert open and not read to its end: in the middle of the advert,
// the only thing it waits for is its terminal taking more output.
bool BlockedInAdvert(const Session& s, size_t advertSize);
// With the long advert on its way: waits until some of it is on the screen and the prompt is not,
// then holds the output and waits until the program is blocked in the middle of the advert. The
// output stays held until ReleaseOutput.
::testing::AssertionResult HoldInLongAdvert(Session& s);
// Sends a signal whose handling must write to the terminal at once (a crash's hand-back cannot wait
// for a held terminal): the output is let go while the program is stopped, and the signal comes
// before it runs on, so that the signal still finds it where it was held.
::testing::AssertionResult SignalAsOutputIsLetGo(Session& s, int signo);

// An advert to stall an output that nobody reads: 1 GB, made in an instant as a sparse file. Rows
// of line and block glyphs at the start (StallAdvertHead bytes), so that every update is a whole
// frame and the output's queue fills at once, then blanks (the hole). The program is blocked long
// before it reaches the hole. False when it cannot be written.
constexpr off_t StallAdvertSize = 1024L * 1024 * 1024;
constexpr size_t StallAdvertHead = 64u << 20;
bool WriteStallAdvert(const std::string& path);

}  // namespace pty
