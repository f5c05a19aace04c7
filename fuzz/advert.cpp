// The advert: arbitrary file contents copied to the screen by the form's own ShowAdvert, from a
// file quivet.add in a folder of its own, through the disk stream, to a screen stream whose
// drawing routine draws what it is handed and keeps a copy.
//
// What must hold: the copy ends without a stop; exactly the bytes before the first Ctrl-Z (all of
// them when there is none) are drawn, in order; no descriptor is left behind once the stream is
// closed (by the copy itself or here); the cursor stays on the screen; and the screen ends as a
// screen model written here from the drawing rules shows it.
#include "form/advert.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "console/console.h"
#include "console/screen.h"
#include "files/text_stream.h"
#include "form/form.h"
#include "form/form_test_helper.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"

namespace {

std::string Folder;
int FolderFd = -1;
int HomeFd = -1;
std::vector<uint8_t> Drawn;

void RemoveFolder() {
    if (Folder.empty()) return;
    unlink((Folder + "/" + form::AdvertName).c_str());
    rmdir(Folder.c_str());
}

void WriteAdvert(const uint8_t* data, size_t size) {
    int fd = openat(FolderFd, form::AdvertName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write the advert");
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0, "cannot write the advert");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

int LowestFreeDescriptor() {
    int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// Draws as the console's screen stream does, a buffer's run at a time.
uint16_t DrawAndKeep(files::TextStream& s) {
    console::DrawChars(s.Buffer, s.Position);
    Drawn.insert(Drawn.end(), s.Buffer, s.Buffer + s.Position);
    s.Position = 0;
    return 0;
}

// The screen as the drawing rules make it, kept apart from the program's model.
struct Reference {
    uint8_t Char[console::Height][console::Width];
    uint8_t Attr[console::Height][console::Width];
    int X, Y;

    void Blank(int row, uint8_t attr) {
        std::memset(Char[row], ' ', console::Width);
        std::memset(Attr[row], attr, console::Width);
    }
    void LineFeed(uint8_t attr) {
        if (Y < console::Height - 1) {
            ++Y;
            return;
        }
        std::memmove(Char[0], Char[1], sizeof Char - sizeof Char[0]);
        std::memmove(Attr[0], Attr[1], sizeof Attr - sizeof Attr[0]);
        Blank(console::Height - 1, attr);
    }
    void Draw(uint8_t b, uint8_t attr) {
        if (b == 7) return;
        if (b == 8) {
            X -= X > 0;
        } else if (b == 13) {
            X = 0;
        } else if (b == 10) {
            LineFeed(attr);
        } else {
            Char[Y][X] = b;
            Attr[Y][X] = attr;
            if (++X == console::Width) {
                X = 0;
                LineFeed(attr);
            }
        }
    }
};

Reference Expected;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quivet-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    Folder = pattern;
    atexit(RemoveFolder);
    FolderFd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    HomeFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(FolderFd >= 0 && HomeFd >= 0, "cannot open the folders");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteAdvert(data, size);
    run::ResetForTests();
    form::ResetForm();
    // As the form starts: a cleared screen, white on the start background.
    console::ResetScreen();
    console::ClearScreen();
    uint8_t cleared = console::TextAttribute();
    console::SetTextColor(15);
    uint8_t attr = console::TextAttribute();

    files::TextStream& screen = console::ScreenStream;
    screen = files::TextStream{};
    screen.Mode = files::StreamMode::Writing;
    screen.BufferRoutine = DrawAndKeep;
    screen.FlushRoutine = DrawAndKeep;
    Drawn.clear();

    // The advert is looked for in the current folder, so the copy runs there and only there:
    // libFuzzer writes what it finds to the folder it started in.
    int freeBefore = LowestFreeDescriptor();
    FUZZ_CHECK(fchdir(FolderFd) == 0, "cannot enter the folder");
    form::ShowAdvert();
    FUZZ_CHECK(fchdir(HomeFd) == 0, "cannot go back");
    FUZZ_CHECK(run::IoStatus() == 0, "status %d after the copy", run::IoStatus());
    // Whether the copy closes the advert is its own affair; once closed nothing stays open.
    if (form::DiskStream.Mode == files::StreamMode::Reading) files::CloseStream(form::DiskStream);
    FUZZ_CHECK(run::IoStatus() == 0, "status %d after the close", run::IoStatus());
    FUZZ_CHECK(LowestFreeDescriptor() == freeBefore, "a descriptor is left open");
    const void* mark = std::memchr(data, files::CtrlZ, size);
    size_t shown = mark ? static_cast<size_t>(static_cast<const uint8_t*>(mark) - data) : size;
    FUZZ_CHECK(Drawn.size() == shown, "%zu bytes drawn of %zu before the end", Drawn.size(), shown);
    FUZZ_CHECK(shown == 0 || std::memcmp(Drawn.data(), data, shown) == 0,
               "the bytes drawn are not the file's");

    for (int row = 0; row < console::Height; ++row) Expected.Blank(row, cleared);
    Expected.X = Expected.Y = 0;
    for (size_t i = 0; i < shown; ++i) Expected.Draw(data[i], attr);
    FUZZ_CHECK(console::CursorColumn() == Expected.X + 1 && console::CursorRow() == Expected.Y + 1,
               "cursor at %d,%d, expected %d,%d", console::CursorColumn(), console::CursorRow(),
               Expected.X + 1, Expected.Y + 1);
    for (int row = 0; row < console::Height; ++row)
        for (int col = 0; col < console::Width; ++col) {
            console::Cell cell = console::CellAt(col + 1, row + 1);
            FUZZ_CHECK(cell.Char == Expected.Char[row][col] && cell.Attr == Expected.Attr[row][col],
                       "cell %d,%d holds %d/0x%02X, expected %d/0x%02X", col + 1, row + 1,
                       cell.Char, cell.Attr, Expected.Char[row][col], Expected.Attr[row][col]);
        }
    return 0;
}
