// What quivet-collect takes for a finished application, and the copy of one it writes for
// reading. Plain functions on bytes in memory: the walk and the moves are in main.cpp.
#pragma once

#include <cstdint>

#include "form/form.h"

namespace collect {

// More than the form ever writes: eighteen lines of a label (at most 14 bytes), an answer (a
// text at most its capacity, a number at most 11 digits and sign) and CR LF. A larger file is no
// application.
constexpr int ApplicationCapacity = 4096;
static_assert(form::QuestionCount * (14 + 11 + 2) + sizeof(form::ApplicantRecord) <
              static_cast<unsigned>(ApplicationCapacity));

// The longest path an application can have beneath the form's folder, with its NUL: the handle,
// each byte at most three in the file system (cp437::NameUtf8). Anything longer is no application.
constexpr int PathCapacity = decltype(form::ApplicantRecord::Handle)::Capacity * 3 + 1;

// Whether bytes[0, length) is a complete application in a file called `name` (its last name as
// the file system holds it): exactly the form's eighteen lines in file order, each beginning with
// its label and ending in CR LF, no CR or LF anywhere else, and the handle line's last name (after
// its last '/') naming this very file. An empty file, a run's partial file and anything else are
// not.
bool IsCompleteApplication(const uint8_t* bytes, int length, const char* name);

// The copy for reading, made from a complete application: every byte as its glyph in UTF-8
// (cp437::GlyphUtf8), each CR LF as one LF. `out` takes at most ReadableCapacity bytes; returns
// how many it holds.
constexpr int ReadableCapacity = ApplicationCapacity * 3;
int ToReadable(const uint8_t* bytes, int length, char* out);

}  // namespace collect
