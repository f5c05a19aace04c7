// The group's advert, copied from "quivet.add" to the screen up to its first Ctrl-Z.
#pragma once

namespace form {

constexpr const char* AdvertName = "quivet.add";

void ShowAdvert();

}  // namespace form
