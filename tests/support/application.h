// The application as the form's description has it: an applicant's eighteen answers, what is
// typed for each question, and the file the form must write from them, byte for byte. One sample
// applicant for every test: unit tests fill the form's record from it, terminal tests type it.
#pragma once

#include <string>
#include <vector>

namespace support {

constexpr int QuestionCount = 18;

// The answers as the form stores them; numbers as the file shows them.
struct Application {
    std::string Handle, FullName, City, State, Country;
    long long ZipCode = 0;
    std::string Phone, Reference1, Reference2, Reference3, Board1, Board2, Board3;
    long long SystemMegs = 0, PhoneLines = 0, ModemSpeeds = 0, MbWeek = 0, HrsDay = 0;
};
// Ace, who answers every question with an ordinary value that fits its field.
Application SampleApplication();
// What an applicant types for each question, in question order: the texts and the numbers in
// decimal.
std::vector<std::string> TypedAnswers(const Application& a);
// The eighteen labelled lines, CR LF after each, as the file must hold them. Texts are cut to
// their capacities.
std::string ApplicationFile(const Application& a);

}  // namespace support
