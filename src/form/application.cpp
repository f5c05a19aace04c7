#include "form/application.h"

#include "door/call.h"
#include "form/fields.h"
#include "form/places.h"
#include "run/stop.h"

namespace form {

void OpenApplicationFile(const files::ShortString<35>& handle) {
    files::BindName(DiskStream, handle);
    // The call's record names the file from here on, also when its open is refused.
    door::NoteApplicationFile(DiskStream);
    files::CreateForWriting(DiskStream);
    run::CheckIo(PlaceApplicationOpen);
    door::NoteApplicationMade();
}

void WriteApplication(const ApplicantRecord& record) {
    for (int line = 1; line <= QuestionCount; ++line) {
        const Field& field = FieldOfLine(line);
        files::WriteText(DiskStream, field.Label);
        field.Write(DiskStream, record);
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
