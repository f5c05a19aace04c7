#include "form/advert.h"

#include <cerrno>

#include "console/console.h"
#include "files/disk.h"
#include "form/form.h"
#include "form/places.h"
#include "run/stop.h"

namespace form {

namespace {

// The check of the advert's open and of its hold; a refusal with EACCES is, in the call's record,
// an advert the run may not read.
void CheckOpen() {
    if (run::IoStatus() == EACCES) run::NoteCause(EACCES, "advert not readable");
    run::CheckIo(PlaceAdvertOpen);
}

}  // namespace

void ShowAdvert() {
    files::BindName(DiskStream, AdvertName);
    files::OpenForReading(DiskStream);
    CheckOpen();
    // The handle may name any file in the folder, the advert too: it must not be emptied by it.
    files::KeepFromWriting(DiskStream);
    CheckOpen();
    // The copy goes a run at a time: the bytes the disk stream holds before a Ctrl-Z. Each run
    // is one drawing, so a long advert costs a drawing per 128 bytes, not one per character; what
    // is shown, read and reported is the same as taking the characters one by one.
    uint8_t waiting[files::BufferSize];
    for (;;) {
        bool end = files::AtEnd(DiskStream);  // refills the buffer when it is used up
        run::CheckIo(PlaceAdvertAtEnd);
        if (end) break;
        int n = files::ReadWaiting(DiskStream, waiting, files::BufferSize);
        files::EndReadWrite(DiskStream);
        run::CheckIo(PlaceAdvertRead);
        files::WriteText(console::ScreenStream, waiting, n);
        files::EndReadWrite(console::ScreenStream);
        run::CheckIo(PlaceAdvertShow);
    }
    // Done with the advert: the stream is bound again to the handle next.
    files::CloseStream(DiskStream);
    run::CheckIo(PlaceAdvertClose);
}

}  // namespace form
