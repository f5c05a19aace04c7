// What tests and fuzz targets need of the form beyond its interface; the program never uses it.
#pragma once

namespace form {

// Empty answers and an unbound disk stream, as at the start of a run.
void ResetForm();

}  // namespace form
