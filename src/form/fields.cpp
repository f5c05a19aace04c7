#include "form/fields.h"

#include <array>
#include <cstddef>

#include "files/readers.h"
#include "run/stop.h"

namespace form {

namespace {

// The value of a field, by its type: a text of its own capacity, or a number.
template <int N>
void ReadValue(files::TextStream& keys, files::ShortString<N>& text) {
    files::ReadText(keys, text);
}
// An answer that is no whole number stops the run at its check: the call's record says why.
void ReadValue(files::TextStream& keys, int32_t& number) {
    number = files::ReadNumber(keys);
    if (run::IoStatus() == files::NumberInvalid)
        run::NoteCause(files::NumberInvalid, "an answer is not a whole number");
}
template <int N>
void WriteValue(files::TextStream& file, const files::ShortString<N>& text) {
    files::WriteText(file, text);
}
void WriteValue(files::TextStream& file, int32_t number) { files::WriteNumber(file, number); }

template <auto Member>
void ReadField(files::TextStream& keys, ApplicantRecord& record) {
    ReadValue(keys, record.*Member);
}
template <auto Member>
void WriteField(files::TextStream& file, const ApplicantRecord& record) {
    WriteValue(file, record.*Member);
}

// One row, for the field Member of the ApplicantRecord.
template <auto Member>
constexpr Field Row(const char* prompt, int line, const char* label) {
    return Field{prompt, label, line, ReadField<Member>, WriteField<Member>};
}

using Record = ApplicantRecord;

// The QuestionTable, in question order. The file's order differs only in its first two lines: the
// full name, asked second, comes first.
constexpr Field Rows[] = {
    Row<&Record::Handle>("Please Enter Your Handle", 2, "Handle: "),
    Row<&Record::FullName>("Please Enter Your Full Name", 1, "Name: "),
    Row<&Record::City>("Please Enter Your City: ", 3, "City: "),
    Row<&Record::State>("Please Enter Your State: ", 4, "State: "),
    Row<&Record::Country>("Please Enter Your Country: ", 5, "Country: "),
    Row<&Record::ZipCode>("Please Enter Your ZipCode: ", 6, "ZipCode: "),
    Row<&Record::Phone>("If We Need Call You, Whats Your #: ", 7, "Phone #: "),
    Row<&Record::Reference1>("Please Enter SysOp Reference #1: ", 8, "Reference #1: "),
    Row<&Record::Reference2>("Please Enter SysOp Reference #2: ", 9, "Reference #2: "),
    Row<&Record::Reference3>("Please Enter SysOp Reference #3: ", 10, "Reference #3: "),
    Row<&Record::Board1>("Please Enter The First *GooD* Board Your On: ", 11, "Board #1: "),
    Row<&Record::Board2>("Please Enter The Second *GooD* Board Your On: ", 12, "Board #2: "),
    // The one label with a semicolon in place of the colon.
    Row<&Record::Board3>("Please Enter The Third *GooD* Board Your On: ", 13, "Board #3; "),
    Row<&Record::SystemMegs>("How Many Megs Does Your System Support: ", 14, "System Megs: "),
    Row<&Record::PhoneLines>("How Many Lines Do You Have: ", 15, "Phone Lines: "),
    Row<&Record::ModemSpeeds>("How Fast Are Your Modems: ", 16, "Modem Speeds: "),
    Row<&Record::MbWeek>("How Many Megs Can You Move Weekly: ", 17, "Mb/Week: "),
    Row<&Record::HrsDay>("How Many Hours / Day Would You Spend Couriering: ", 18, "Hrs/Day: "),
};
static_assert(std::size(Rows) == QuestionCount, "one row for every field");

// The rows in file order. A line outside 1 to QuestionCount does not compile; a line that no row
// names stays null, which the check below refuses.
constexpr std::array<const Field*, QuestionCount> Lines = [] {
    std::array<const Field*, QuestionCount> lines{};
    for (const Field& field : Rows) lines[static_cast<std::size_t>(field.Line - 1)] = &field;
    return lines;
}();

constexpr bool EveryLineOnce() {
    for (const Field* field : Lines)
        if (field == nullptr) return false;
    return true;
}
static_assert(EveryLineOnce(), "every line of the file is named by exactly one row");

}  // namespace

const Field& FieldOfRow(int row) { return Rows[row - 1]; }

const Field& FieldOfLine(int line) { return *Lines[static_cast<std::size_t>(line - 1)]; }

}  // namespace form
