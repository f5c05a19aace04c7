// The application file: eighteen labelled lines, CR LF after each, named after the handle.
// May not return: each operation ends with a check that stops the run on a failure (run/stop.h).
#pragma once

#include "form/form.h"

namespace form {

// The three steps of the file; each stops the run itself when its check fails.

// Binds the disk stream to the handle as typed and creates the file, or empties the one there;
// tells the call's record (door/call.h) the file's name, and that it was made.
void OpenApplicationFile(const files::ShortString<35>& handle);
// Puts the record's eighteen lines, in file order, into the disk stream's buffer.
void WriteApplication(const ApplicantRecord& record);
// Writes out the rest of the buffer and closes the file.
void CloseApplicationFile();

// Stop step: writes out and closes the disk stream when it is open for writing, so a stop keeps
// every line the form had put into it. Failures are ignored.
void WriteOutApplication();

}  // namespace form
