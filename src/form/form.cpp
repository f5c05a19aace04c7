#include "form/form.h"

#include "console/console.h"
#include "console/screen.h"
#include "files/readers.h"
#include "form/advert.h"
#include "form/application.h"
#include "form/fields.h"
#include "form/form_test_helper.h"
#include "form/places.h"
#include "run/stop.h"

namespace form {

ApplicantRecord Applicant;
files::TextStream DiskStream;

namespace {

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
    const Field& field = FieldOfRow(row);
    console::SetTextColor(ColourCyan);
    WriteLine(field.Prompt, PlaceQuestionPrompt(row));
    console::SetTextColor(ColourGreen);
    field.Read(console::KeyboardStream, Applicant);
    files::SkipLine(console::KeyboardStream);
    run::CheckIo(PlaceQuestionAnswer(row));
    console::ClearScreen();
}

void RunApplication() {
    console::ClearScreen();
    console::SetTextColor(ColourWhite);
    ShowAdvert();
    console::MoveCursor(1, 24);
    WriteLine("<> PLEASE PRESS ENTER <>", PlacePausePrompt);
    files::SkipLine(console::KeyboardStream);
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
