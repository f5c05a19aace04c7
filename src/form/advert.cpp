#include "form/advert.h"

#include "console/console.h"
#include "form/form.h"
#include "form/places.h"
#include "run/stop.h"

namespace form {

void ShowAdvert() {
    files::BindName(DiskStream, AdvertName);
    files::OpenForReading(DiskStream);
    run::CheckIo(PlaceAdvertOpen);
    for (;;) {
        bool end = files::AtEnd(DiskStream);
        run::CheckIo(PlaceAdvertAtEnd);
        if (end) break;
        uint8_t c = files::ReadChar(DiskStream);
        files::EndReadWrite(DiskStream);
        run::CheckIo(PlaceAdvertRead);
        files::WriteChar(console::ScreenStream, c);
        files::EndReadWrite(console::ScreenStream);
        run::CheckIo(PlaceAdvertShow);
    }
    // Done with the advert: the stream is bound again to the handle next.
    files::CloseStream(DiskStream);
    run::CheckIo(PlaceAdvertClose);
}

}  // namespace form
