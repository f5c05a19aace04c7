#include "support/application.h"

#include <utility>

namespace support {

Application SampleApplication() {
    return {.Handle = "Ace", .FullName = "Ada Byron", .City = "London", .State = "Middlesex",
            .Country = "England", .ZipCode = 12345, .Phone = "555-0199",
            .Reference1 = "Dark Star of The Pit", .Reference2 = "Ripper of Cold Fire",
            .Reference3 = "Zed of Night Shift", .Board1 = "The Pit 555-0101",
            .Board2 = "Cold Fire 555-0102", .Board3 = "Night Shift 555-0103", .SystemMegs = 540,
            .PhoneLines = 2, .ModemSpeeds = 14400, .MbWeek = 300, .HrsDay = 6};
}

std::vector<std::string> TypedAnswers(const Application& a) {
    auto n = [](long long v) { return std::to_string(v); };
    return {a.Handle,     a.FullName,   a.City,          a.State,       a.Country,
            n(a.ZipCode), a.Phone,      a.Reference1,    a.Reference2,  a.Reference3,
            a.Board1,     a.Board2,     a.Board3,        n(a.SystemMegs), n(a.PhoneLines),
            n(a.ModemSpeeds), n(a.MbWeek), n(a.HrsDay)};
}

std::string ApplicationFile(const Application& a) {
    // Each question's label in the file and the capacity of its text (0: a number, written whole),
    // in question order.
    static const std::pair<const char*, size_t> fields[QuestionCount] = {
        {"Handle: ", 35},       {"Name: ", 35},          {"City: ", 35},       {"State: ", 20},
        {"Country: ", 35},      {"ZipCode: ", 0},        {"Phone #: ", 13},    {"Reference #1: ", 45},
        {"Reference #2: ", 45}, {"Reference #3: ", 45},  {"Board #1: ", 45},   {"Board #2: ", 45},
        {"Board #3; ", 45},     {"System Megs: ", 0},    {"Phone Lines: ", 0}, {"Modem Speeds: ", 0},
        {"Mb/Week: ", 0},       {"Hrs/Day: ", 0}};
    const std::vector<std::string> typed = TypedAnswers(a);
    std::string out;
    for (size_t line = 0; line < QuestionCount; ++line) {
        // The file begins with the full name, then the handle; the rest keep the questions' order.
        size_t q = line == 0 ? 1 : line == 1 ? 0 : line;
        auto [label, capacity] = fields[q];
        out += label + (capacity > 0 ? typed[q].substr(0, capacity) : typed[q]) + "\r\n";
    }
    return out;
}

}  // namespace support
