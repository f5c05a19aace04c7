// The group's advert, copied from "quivet.add" to the screen up to its first Ctrl-Z.
// May not return: ShowAdvert stops the run at a failed check (run/stop.h).
#pragma once

namespace form {

constexpr const char* AdvertName = "quivet.add";

void ShowAdvert();

}  // namespace form
