#include "form/application.h"

#include <cstddef>

#include "form/places.h"
#include "run/stop.h"

namespace form {

namespace {

// One line of the file: its label and where its field lies in the ApplicantRecord, a text or a
// number. The order is the file's, not the questions': the full name comes first.
struct Line {
    const char* Label;
    size_t Offset;
    bool IsNumber;
};

#define QUIVET_TEXT(label, field) Line{label, offsetof(ApplicantRecord, field), false}
#define QUIVET_NUMBER(label, field) Line{label, offsetof(ApplicantRecord, field), true}

constexpr Line Lines[] = {
    QUIVET_TEXT("Name: ", FullName),
    QUIVET_TEXT("Handle: ", Handle),
    QUIVET_TEXT("City: ", City),
    QUIVET_TEXT("State: ", State),
    QUIVET_TEXT("Country: ", Country),
    QUIVET_NUMBER("ZipCode: ", ZipCode),
    QUIVET_TEXT("Phone #: ", Phone),
    QUIVET_TEXT("Reference #1: ", Reference1),
    QUIVET_TEXT("Reference #2: ", Reference2),
    QUIVET_TEXT("Reference #3: ", Reference3),
    QUIVET_TEXT("Board #1: ", Board1),
    QUIVET_TEXT("Board #2: ", Board2),
    QUIVET_TEXT("Board #3; ", Board3),
    QUIVET_NUMBER("System Megs: ", SystemMegs),
    QUIVET_NUMBER("Phone Lines: ", PhoneLines),
    QUIVET_NUMBER("Modem Speeds: ", ModemSpeeds),
    QUIVET_NUMBER("Mb/Week: ", MbWeek),
    QUIVET_NUMBER("Hrs/Day: ", HrsDay),
};

#undef QUIVET_TEXT
#undef QUIVET_NUMBER

// A text field is read through its layout: the length byte, then the characters.
static_assert(offsetof(files::ShortString<35>, Length) == 0);
static_assert(offsetof(files::ShortString<35>, Chars) == 1);
static_assert(sizeof Lines / sizeof Lines[0] == 18);

}  // namespace

void OpenApplicationFile(const files::ShortString<35>& handle) {
    files::BindName(DiskStream, handle);
    files::CreateForWriting(DiskStream);
    run::CheckIo(PlaceApplicationOpen);
}

void WriteApplication(const ApplicantRecord& record) {
    const auto* base = reinterpret_cast<const uint8_t*>(&record);
    for (const Line& line : Lines) {
        const uint8_t* field = base + line.Offset;
        files::WriteText(DiskStream, line.Label);
        if (line.IsNumber)
            files::WriteNumber(DiskStream, *reinterpret_cast<const int32_t*>(field));
        else
            files::WriteText(DiskStream, field + 1, field[0]);
        files::EndLine(DiskStream);
        run::CheckIo(PlaceApplicationLine);
    }
}

void CloseApplicationFile() {
    files::CloseStream(DiskStream);
    run::CheckIo(PlaceApplicationClose);
}

void WriteOutApplication() {
    if (DiskStream.Mode != files::StreamMode::Writing) return;
    files::CloseStream(DiskStream);
}

}  // namespace form
