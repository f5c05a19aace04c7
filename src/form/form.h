// The form: the applicant's answers, the form's disk stream and the run of screens.
// May not return: AskQuestion stops the run at a failed check (run/stop.h), as every step of the
// console and the files it uses may.
#pragma once

#include <cstdint>

#include "files/short_string.h"
#include "files/text_stream.h"

namespace form {

// Every number answer keeps the whole 32-bit value the number reader yields: a 33600 bps modem
// is recorded as 33600.
struct ApplicantRecord {
    files::ShortString<35> Handle;
    files::ShortString<35> FullName;
    files::ShortString<35> City;
    files::ShortString<20> State;
    files::ShortString<35> Country;
    int32_t ZipCode;
    files::ShortString<13> Phone;
    files::ShortString<45> Reference1;
    files::ShortString<45> Reference2;
    files::ShortString<45> Reference3;
    files::ShortString<45> Board1;
    files::ShortString<45> Board2;
    files::ShortString<45> Board3;
    int32_t SystemMegs;
    int32_t PhoneLines;
    int32_t ModemSpeeds;
    int32_t MbWeek;
    int32_t HrsDay;
};

// The answers: empty at the start, each field set once, by its question.
extern ApplicantRecord Applicant;
// Serves the advert first, then, bound again, the application file.
extern files::TextStream DiskStream;

// The questions, the fields they fill and the lines of the application file (form/fields.h).
constexpr int QuestionCount = 18;

// Asks the QuestionTable's row (1 to QuestionCount) and stores the answer in its field.
void AskQuestion(int row);

// The whole visible life of the form; ends the run itself.
[[noreturn]] void RunApplication();

}  // namespace form
