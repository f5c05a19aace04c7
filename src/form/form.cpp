#include "form/form.h"

#include "console/console.h"
#include "console/readers.h"
#include "console/screen.h"
#include "form/advert.h"
#include "form/application.h"
#include "form/places.h"
#include "run/stop.h"

namespace form {

ApplicantRecord Applicant;
files::TextStream DiskStream;

namespace {

// One row of the QuestionTable: its prompt and the field that takes the answer, either a text
// (Chars, Length, Capacity) or a number.
struct Question {
    const char* Prompt;
    uint8_t* Chars;
    uint8_t* Length;
    int Capacity;
    int32_t* Number;
};

template <int N>
constexpr Question Text(const char* prompt, files::ShortString<N>& field) {
    return Question{prompt, field.Chars, &field.Length, N, nullptr};
}
constexpr Question Number(const char* prompt, int32_t& field) {
    return Question{prompt, nullptr, nullptr, 0, &field};
}

constexpr Question QuestionTable[QuestionCount] = {
    Text("Please Enter Your Handle", Applicant.Handle),
    Text("Please Enter Your Full Name", Applicant.FullName),
    Text("Please Enter Your City: ", Applicant.City),
    Text("Please Enter Your State: ", Applicant.State),
    Text("Please Enter Your Country: ", Applicant.Country),
    Number("Please Enter Your ZipCode: ", Applicant.ZipCode),
    Text("If We Need Call You, Whats Your #: ", Applicant.Phone),
    Text("Please Enter SysOp Reference #1: ", Applicant.Reference1),
    Text("Please Enter SysOp Reference #2: ", Applicant.Reference2),
    Text("Please Enter SysOp Reference #3: ", Applicant.Reference3),
    Text("Please Enter The First *GooD* Board Your On: ", Applicant.Board1),
    Text("Please Enter The Second *GooD* Board Your On: ", Applicant.Board2),
    Text("Please Enter The Third *GooD* Board Your On: ", Applicant.Board3),
    Number("How Many Megs Does Your System Support: ", Applicant.SystemMegs),
    Number("How Many Lines Do You Have: ", Applicant.PhoneLines),
    Number("How Fast Are Your Modems: ", Applicant.ModemSpeeds),
    Number("How Many Megs Can You Move Weekly: ", Applicant.MbWeek),
    Number("How Many Hours / Day Would You Spend Couriering: ", Applicant.HrsDay),
};

// The form's colours: it sets only foreground and blink, never the background.
constexpr uint8_t ColourWhite = 15;
constexpr uint8_t ColourCyan = 3;
constexpr uint8_t ColourGreen = 2;
constexpr uint8_t ColourBlinkingRed = 132;
constexpr uint8_t ColourDarkGrey = 8;

void WriteLine(const char* text, run::Place place) {
    files::WriteText(console::ScreenStream, text);
    files::EndLine(console::ScreenStream);
    run::CheckIo(place);
}

}  // namespace

void AskQuestion(int row) {
    const Question& q = QuestionTable[row - 1];
    console::SetTextColor(ColourCyan);
    WriteLine(q.Prompt, PlaceQuestionPrompt);
    console::SetTextColor(ColourGreen);
    if (q.Number)
        *q.Number = console::ReadNumber(console::KeyboardStream);
    else
        *q.Length = static_cast<uint8_t>(
            console::ReadTextInto(console::KeyboardStream, q.Chars, q.Capacity));
    console::SkipLine(console::KeyboardStream);
    run::CheckIo(PlaceQuestionAnswer);
    console::ClearScreen();
}

void RunApplication() {
    console::ClearScreen();
    console::SetTextColor(ColourWhite);
    ShowAdvert();
    console::MoveCursor(1, 24);
    WriteLine("<> PLEASE PRESS ENTER <>", PlacePausePrompt);
    console::SkipLine(console::KeyboardStream);
    run::CheckIo(PlacePauseRead);
    console::ClearScreen();

    AskQuestion(1);
    OpenApplicationFile(Applicant.Handle);
    for (int row = 2; row <= QuestionCount; ++row) AskQuestion(row);
    WriteApplication(Applicant);

    console::ClearScreen();
    console::MoveCursor(35, 15);
    console::SetTextColor(ColourBlinkingRed);
    WriteLine("Coded By Wexlar", PlaceCreditFirst);
    console::MoveCursor(30, 16);
    console::SetTextColor(ColourDarkGrey);
    WriteLine("For QUiVET COURiERS 1995", PlaceCreditSecond);

    CloseApplicationFile();
    run::StopRun(0);
}

void ResetForm() {
    Applicant = ApplicantRecord{};
    DiskStream = files::TextStream{};
}

}  // namespace form
