// What tests and fuzz targets need of the form beyond its interface. The program itself never
// includes this.
#pragma once

namespace form {

// Empty answers and an unbound disk stream, as at the start of a run.
void ResetForm();

}  // namespace form
