// The application file: eighteen labelled lines, CR LF after each, named after the handle.
#pragma once

#include "form/form.h"

namespace form {

void OpenApplicationFile(const files::ShortString<35>& handle);
void WriteApplication(const ApplicantRecord& record);
void CloseApplicationFile();

// Stop step: writes out and closes the disk stream when it is open for writing, so a stop keeps
// every line the form had put into it. Failures are ignored.
void WriteOutApplication();

}  // namespace form
