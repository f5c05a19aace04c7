// The form's script: the form as the applicant meets it, its prompts, the sample applicant's keys
// and file (from support/application.h), the credits screen and the error report line; and the
// text helpers (UTF-8, code page 437) its screens are checked with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pty/session.h"
#include "support/application.h"
#include "support/cp437.h"
#include "support/utf8.h"

namespace pty {

// UTF-8 texts (support/utf8.h).
using support::DecodeUtf8;
using support::Utf8;

// Code page 437 glyphs (support/cp437.h).
using support::Cp437;
using support::Cp437ToUtf8;

extern const char* const Prompts[support::QuestionCount];  // in question order, exactly as shown
constexpr std::string_view PausePrompt = "<> PLEASE PRESS ENTER <>";

// The applicant, the keys and the file (support/application.h).
using support::Application;
using support::ApplicationFile;
using support::QuestionCount;
using support::SampleApplication;
using support::TypedAnswers;

// The form's colours on black (PC colour numbers): the advert and the pause prompt, a
// question's prompt, the answer typed under it.
constexpr int AdvertColour = 15;
constexpr int PromptColour = 3;
constexpr int EchoColour = 2;

// A run of glyphs on the screen from (Col, Row), in UTF-8, in PC colour Fg on black.
struct ScreenText {
    int Col, Row;
    std::string Text;
    int Fg;
    bool Blink;
};
// The two credit lines a complete run ends on; every other row is empty and the cursor stands
// at CreditsCursor (column, row).
std::vector<ScreenText> CreditLines();
constexpr std::pair<int, int> CreditsCursor{1, 17};

// The `length` cells from (col, row) show foreground `fg` on black, blinking or not.
void ExpectColour(const Terminal& s, int col, int row, int length, int fg, bool blink);
// The screen a complete run ends on: the credit lines in their colours, every other row empty,
// the cursor at CreditsCursor.
void ExpectCreditsScreen(const Terminal& s);

// Waits for the pause prompt, sends Enter and waits for question 1. On a terminal of fewer than 25
// rows the prompt (row 24) and the cursor (row 25) show on its last two rows.
::testing::AssertionResult PassPause(Terminal& s);
// Question `number` (1-18) must stand alone on a cleared screen: its prompt on row 1 in cyan,
// the cursor on row 2. Types `typed`, checks its echo in green on row 2, then sends Enter.
::testing::AssertionResult AskedAndAnswered(Terminal& s, int number, std::string_view typed,
                                            bool enter = true);
// Only waits for question `number`'s screen.
::testing::AssertionResult WaitQuestion(Terminal& s, int number);
// Answers questions first to last with the typed texts (typed[0] is question 1), as
// AskedAndAnswered does.
::testing::AssertionResult AnswerQuestions(Terminal& s, const std::vector<std::string>& typed,
                                           int first = 1, int last = QuestionCount);

// How the applicant answers a whole run: each answer typed and checked on its question's screen
// (AskedAndAnswered); each key alone, waited for on the screen (so every key the program takes is
// a sync point of its own); or each answer with its Enter at once, as when pasted.
enum class Keys { Checked, Typed, Pasted };
// A whole run from the pause prompt: Enter, then the answers (typed[0] is question 1) as `keys`
// says, each question waited for on its screen, then the end. `wait` bounds each wait (a program
// under a tool answers slowly). The keys sent are counted into *sent when it is given.
Exit CompleteRun(Session& s, const std::vector<std::string>& typed, Keys keys = Keys::Checked,
                 Millis wait = DefaultWait, int* sent = nullptr);
// The same keys and waits on any terminal, up to the last answer's Enter; the end is the
// caller's to wait for.
void TypeRun(Terminal& s, const std::vector<std::string>& typed, Keys keys = Keys::Checked,
             Millis wait = DefaultWait, int* sent = nullptr);
// How a complete run ends: status 0, exactly the application file the answers make (named by
// its handle), the credits on the screen.
::testing::AssertionResult EndedComplete(const Session& s, const Exit& e, const Application& a);

// The error report line for `code` with any place: "Runtime error 106 at 0000:0A5C." as a row of
// the screen shows it (no line end).
bool IsReportRow(std::string_view row, int code);
// The same line as bytes, with its CR LF, and nothing else.
bool IsReportBytes(std::string_view bytes, int code);

}  // namespace pty
