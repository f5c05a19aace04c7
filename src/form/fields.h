// The applicant record's eighteen fields, each described once: the question that asks for it, the
// line of the application file that holds it, and how its value is read and written. The questions
// walk the description by row, the file by line.
#pragma once

#include "files/text_stream.h"
#include "form/form.h"

namespace form {

// One field of the ApplicantRecord. Read and Write are made from the field's own type, so a text
// keeps the capacity it is declared with and a number its 32 bits; no caller names either.
struct Field {
    const char* Prompt;  // the question, written as it stands
    const char* Label;   // what starts the field's line in the file, its blank included
    int Line;            // the field's line in the application file, 1 to QuestionCount
    // Reads the answer from the keyboard stream into the record's field; the rest of the typed
    // line stays unread.
    void (*Read)(files::TextStream& keys, ApplicantRecord& record);
    // Writes the record's field to the stream with no width: a text byte for byte, a number in
    // decimal.
    void (*Write)(files::TextStream& file, const ApplicantRecord& record);
};

// The field that row (1 to QuestionCount, question order) of the QuestionTable asks for.
const Field& FieldOfRow(int row);

// The field that line (1 to QuestionCount, file order) of the application file holds.
const Field& FieldOfLine(int line);

}  // namespace form
