#include "pty/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace pty {

namespace {

using Clock = std::chrono::steady_clock;

// Once a wait has failed, the rest of the test only needs to fail, not to wait again.
constexpr Millis WaitAfterFailure{150};

// ANSI colour index 0-7 to PC colour number: the red and blue bits swap.
constexpr int AnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint32_t PcPalette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

int PcColour(const VTermColor& c, bool& rgb) {
    rgb = false;
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        int idx = c.indexed.idx;
        if (idx < 8) return AnsiToPc[idx];
        if (idx < 16) return 8 + AnsiToPc[idx - 8];
        return -1;
    }
    rgb = true;
    uint32_t v = (uint32_t{c.rgb.red} << 16) | (uint32_t{c.rgb.green} << 8) | c.rgb.blue;
    for (int i = 0; i < 16; ++i)
        if (PcPalette[i] == v) return i;
    return -1;
}

std::string MakeRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quivet-pty-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    return std::string(buf.data());
}

}  // namespace

// libvterm's callbacks, as friends of Session.
struct Callbacks {
    static void Output(const char* s, size_t len, void* user) {
        // The terminal's answers to queries go back to the program, as a real terminal's do.
        auto* self = static_cast<Session*>(user);
        if (self->master_ < 0) return;
        while (len > 0) {
            ssize_t n = write(self->master_, s, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            s += n;
            len -= static_cast<size_t>(n);
        }
    }
    static int TermProp(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Session*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = val->boolean;
        return 1;
    }
    static int Bell(void* user) {
        ++static_cast<Session*>(user)->bells_;
        return 1;
    }
};

namespace {
const VTermScreenCallbacks ScreenCallbacks = {
    nullptr, nullptr, nullptr, &Callbacks::TermProp, &Callbacks::Bell, nullptr, nullptr, nullptr,
};
}  // namespace

std::string Utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::u32string DecodeUtf8(std::string_view s) {
    // Test texts are valid UTF-8; a stray byte is taken as itself.
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (extra == 0 || i + extra >= s.size()) {
            out += b;
            ++i;
            continue;
        }
        uint32_t cp = b & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += extra + 1;
    }
    return out;
}

std::string Cell::Glyph() const { return Utf8(CodePoint); }

std::string TermiosDiff(const termios& a, const termios& b) {
    std::ostringstream out;
    auto field = [&](const char* name, unsigned long x, unsigned long y) {
        if (x != y) out << name << ": 0x" << std::hex << x << " != 0x" << y << std::dec << "\n";
    };
    field("c_iflag", a.c_iflag, b.c_iflag);
    field("c_oflag", a.c_oflag, b.c_oflag);
    field("c_cflag", a.c_cflag, b.c_cflag);
    field("c_lflag", a.c_lflag, b.c_lflag);
    field("c_line", a.c_line, b.c_line);
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            out << "c_cc[" << i << "]: " << int(a.c_cc[i]) << " != " << int(b.c_cc[i]) << "\n";
    }
    field("ispeed", cfgetispeed(&a), cfgetispeed(&b));
    field("ospeed", cfgetospeed(&a), cfgetospeed(&b));
    return out.str();
}

const char* const Prompts[QuestionCount] = {
    "Please Enter Your Handle",
    "Please Enter Your Full Name",
    "Please Enter Your City: ",
    "Please Enter Your State: ",
    "Please Enter Your Country: ",
    "Please Enter Your ZipCode: ",
    "If We Need Call You, Whats Your #: ",
    "Please Enter SysOp Reference #1: ",
    "Please Enter SysOp Reference #2: ",
    "Please Enter SysOp Reference #3: ",
    "Please Enter The First *GooD* Board Your On: ",
    "Please Enter The Second *GooD* Board Your On: ",
    "Please Enter The Third *GooD* Board Your On: ",
    "How Many Megs Does Your System Support: ",
    "How Many Lines Do You Have: ",
    "How Fast Are Your Modems: ",
    "How Many Megs Can You Move Weekly: ",
    "How Many Hours / Day Would You Spend Couriering: ",
};

Application SampleApplication() {
    Application a;
    a.Handle = "Ace";
    a.FullName = "Ada Byron";
    a.City = "London";
    a.State = "Middlesex";
    a.Country = "England";
    a.ZipCode = 12345;
    a.Phone = "555-0199";
    a.Reference1 = "Dark Star of The Pit";
    a.Reference2 = "Ripper of Cold Fire";
    a.Reference3 = "Zed of Night Shift";
    a.Board1 = "The Pit 555-0101";
    a.Board2 = "Cold Fire 555-0102";
    a.Board3 = "Night Shift 555-0103";
    a.SystemMegs = 540;
    a.PhoneLines = 2;
    a.ModemSpeeds = 14400;
    a.MbWeek = 300;
    a.HrsDay = 6;
    return a;
}

std::vector<std::string> TypedAnswers(const Application& a) {
    auto n = [](long long v) { return std::to_string(v); };
    return {a.Handle,     a.FullName,   a.City,          a.State,       a.Country,
            n(a.ZipCode), a.Phone,      a.Reference1,    a.Reference2,  a.Reference3,
            a.Board1,     a.Board2,     a.Board3,        n(a.SystemMegs), n(a.PhoneLines),
            n(a.ModemSpeeds), n(a.MbWeek), n(a.HrsDay)};
}

std::string ApplicationFile(const Application& a) {
    auto text = [](const std::string& v, size_t capacity) { return v.substr(0, capacity); };
    auto n = [](long long v) { return std::to_string(v); };
    const std::pair<const char*, std::string> lines[QuestionCount] = {
        {"Name: ", text(a.FullName, 35)},
        {"Handle: ", text(a.Handle, 35)},
        {"City: ", text(a.City, 35)},
        {"State: ", text(a.State, 20)},
        {"Country: ", text(a.Country, 35)},
        {"ZipCode: ", n(a.ZipCode)},
        {"Phone #: ", text(a.Phone, 13)},
        {"Reference #1: ", text(a.Reference1, 45)},
        {"Reference #2: ", text(a.Reference2, 45)},
        {"Reference #3: ", text(a.Reference3, 45)},
        {"Board #1: ", text(a.Board1, 45)},
        {"Board #2: ", text(a.Board2, 45)},
        {"Board #3; ", text(a.Board3, 45)},
        {"System Megs: ", n(a.SystemMegs)},
        {"Phone Lines: ", n(a.PhoneLines)},
        {"Modem Speeds: ", n(a.ModemSpeeds)},
        {"Mb/Week: ", n(a.MbWeek)},
        {"Hrs/Day: ", n(a.HrsDay)},
    };
    std::string out;
    for (auto& [label, value] : lines) out += std::string(label) + value + "\r\n";
    return out;
}

::testing::AssertionResult PassPause(Session& s) {
    if (!s.WaitText(1, 24, PausePrompt) || !s.WaitCursor(1, 25))
        return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
    s.Send("\r");
    return WaitQuestion(s, 1);
}

::testing::AssertionResult WaitQuestion(Session& s, int number) {
    const char* prompt = Prompts[number - 1];
    std::string trimmed = prompt;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    bool shown = s.WaitUntil([&] {
        if (s.Row(1) != trimmed || s.Cursor() != std::make_pair(1, 2)) return false;
        for (int r = 2; r <= s.Rows(); ++r)
            if (!s.Row(r).empty()) return false;
        return true;
    });
    if (!shown)
        return ::testing::AssertionFailure()
               << "question " << number << " (\"" << prompt << "\") not alone on a cleared screen\n"
               << s.Dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AskedAndAnswered(Session& s, int number, std::string_view typed,
                                            bool enter) {
    if (auto shown = WaitQuestion(s, number); !shown) return shown;
    const char* prompt = Prompts[number - 1];
    std::u32string promptCps = DecodeUtf8(prompt);
    for (size_t i = 0; i < promptCps.size(); ++i) {
        Cell c = s.At(static_cast<int>(i) + 1, 1);
        if (c.Fg != 3 || c.Bg != 0 || c.Blink)
            return ::testing::AssertionFailure()
                   << "question " << number << ": prompt cell " << i + 1 << " has colour " << c.Fg
                   << " on " << c.Bg << (c.Blink ? " blinking" : "") << ", not cyan (3) on black";
    }
    s.Send(typed);
    int length = static_cast<int>(DecodeUtf8(typed).size());
    if (!s.WaitText(1, 2, typed) || !s.WaitCursor(1 + length, 2))
        return ::testing::AssertionFailure()
               << "question " << number << ": \"" << typed << "\" not echoed on row 2\n"
               << s.Dump();
    for (int i = 1; i <= length; ++i) {
        Cell c = s.At(i, 2);
        if (c.Fg != 2 || c.Bg != 0 || c.Blink)
            return ::testing::AssertionFailure()
                   << "question " << number << ": echo cell " << i << " has colour " << c.Fg
                   << " on " << c.Bg << ", not green (2) on black";
    }
    if (enter) s.Send("\r");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AnswerQuestions(Session& s, const std::vector<std::string>& typed,
                                           int first, int last) {
    for (int q = first; q <= last; ++q)
        if (auto r = AskedAndAnswered(s, q, typed[static_cast<size_t>(q - 1)]); !r) return r;
    return ::testing::AssertionSuccess();
}

static std::string ReportPattern(int code) {
    char digits[8];
    snprintf(digits, sizeof digits, "%03d", code);
    return std::string("Runtime error ") + digits + " at 0000:[0-9A-F]{4}\\.";
}

bool IsReportRow(std::string_view row, int code) {
    return std::regex_match(std::string(row), std::regex(ReportPattern(code)));
}

bool IsReportBytes(std::string_view bytes, int code) {
    return std::regex_match(std::string(bytes), std::regex(ReportPattern(code) + "\r\n"));
}

Session::Session(Options options)
    : options_(std::move(options)), cols_(options_.Cols), rows_(options_.Rows) {
    root_ = MakeRoot();
    work_ = root_ + "/work";
    stdoutPath_ = root_ + "/stdout";
    std::filesystem::create_directory(work_);
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, options_.Utf8 ? 1 : 0);
    vterm_output_set_callback(vt_, &Callbacks::Output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &ScreenCallbacks, this);
    // A program that switched to the alternate screen would lose its last screen at the exit,
    // as on a real terminal.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

Session::~Session() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) close(master_);
    if (vt_) vterm_free(vt_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string Session::PathOf(std::string_view name) const { return work_ + "/" + std::string(name); }

void Session::WriteFile(std::string_view name, std::string_view bytes) const {
    std::ofstream f(PathOf(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Session::ReadFile(std::string_view name) const { return Slurp(PathOf(name)); }

bool Session::FileExists(std::string_view name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(PathOf(name), ec));
}

std::string Session::Stdout() const { return Slurp(stdoutPath_); }

bool Session::Start(const std::string& binary) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work_};
    if (!options_.Term.empty()) env.push_back("TERM=" + options_.Term);
    if (!options_.ColorTerm.empty()) env.push_back("COLORTERM=" + options_.ColorTerm);
    if (!options_.LcAll.empty()) env.push_back("LC_ALL=" + options_.LcAll);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (auto& [k, v] : options_.Env) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = prefix_;
    args.push_back(binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string& program = args.front();
    std::string stderrPath = root_ + "/stderr";

    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0) return false;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols_);
    ws.ws_row = static_cast<unsigned short>(rows_);
    pid_t pid = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid < 0) {
        close(sync[0]);
        close(sync[1]);
        return false;
    }
    if (pid == 0) {
        // The child: wait until the parent has read the terminal's settings, then become the
        // program. The pty slave is its controlling terminal, so /dev/tty is the pty.
        close(sync[1]);
        char go;
        while (read(sync[0], &go, 1) < 0 && errno == EINTR) {
        }
        if (chdir(work_.c_str()) != 0) _exit(126);
        if (options_.RedirectStdout) {
            const std::string& path =
                options_.StdoutPath.empty() ? stdoutPath_ : options_.StdoutPath;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        if (options_.RedirectStderr) {
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
            close(fd);
        }
        if (program.find('/') == std::string::npos)
            execvpe(program.c_str(), argv.data(), envp.data());
        else
            execve(program.c_str(), argv.data(), envp.data());
        static const char msg[] = "harness: cannot run the binary\n";
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    pid_ = pid;
    close(sync[0]);
    tcgetattr(master_, &before_);
    after_ = before_;
    while (write(sync[1], "g", 1) < 0 && errno == EINTR) {
    }
    close(sync[1]);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

void Session::Send(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    auto deadline = Clock::now() + DefaultWait;
    while (left > 0 && master_ >= 0) {
        ssize_t n = write(master_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
            Pump(Millis{5});  // the program may be waiting for its output to be read
            continue;
        }
        return;
    }
}

void Session::Signal(int signo) const {
    if (pid_ > 0 && !exited_) kill(pid_, signo);
}

void Session::Resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
    if (master_ >= 0) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master_, TIOCSWINSZ, &ws);
    }
    Signal(SIGWINCH);
}

void Session::Scribble(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void Session::HangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void Session::Feed(const char* bytes, size_t n) {
    received_ += n;
    raw_.append(bytes, n);
    vterm_input_write(vt_, bytes, n);
}

void Session::Drain() {
    // Whatever the program wrote before it ended is still on its way through the pty; the
    // master reports EIO once all of it has been read and no slave is left open.
    if (master_ < 0) return;
    auto deadline = Clock::now() + Millis{500};
    char buf[65536];
    while (Clock::now() < deadline) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return;  // quiet, and someone still holds the slave
            continue;
        }
        return;  // EIO or end of file: all read
    }
}

void Session::Reap(int status) {
    exited_ = true;
    status_ = status;
    Drain();
    if (master_ >= 0) tcgetattr(master_, &after_);
}

void Session::Pump(Millis wait) {
    if (pid_ > 0 && !exited_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Reap(status);
            return;
        }
    }
    if (master_ < 0 || exited_) {
        std::this_thread::sleep_for(std::min(wait, Millis{5}));
        return;
    }
    if (paused_) {
        // A short nap: a wait's condition is looked at again soon.
        std::this_thread::sleep_for(std::min(wait, Millis{1}));
        return;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return;
    if (!(p.revents & POLLIN)) {
        // Hung up with nothing to read: the child is ending; let waitpid see it.
        std::this_thread::sleep_for(Millis{2});
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

bool Session::WaitUntil(const std::function<bool()>& done, Millis wait) {
    if (failedWait_) wait = std::min(wait, WaitAfterFailure);
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= deadline) break;
        if (exited_) {
            // Nothing more can arrive.
            break;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - now);
        Pump(std::min(left, Millis{20}) + Millis{1});
    }
    failedWait_ = true;
    return false;
}

bool Session::WaitText(int col, int row, std::string_view text, Millis wait) {
    return WaitUntil([&] { return HasText(col, row, text); }, wait);
}

bool Session::WaitCursor(int col, int row, Millis wait) {
    return WaitUntil([&] { return Cursor() == std::make_pair(col, row); }, wait);
}

void Session::Settle(Millis quiet, Millis wait) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && !exited_) {
        size_t before = received_;
        Pump(quiet);
        if (received_ == before) {
            // poll() waited the whole quiet time without a byte.
            return;
        }
    }
}

Exit Session::WaitExit(Millis wait) {
    if (failedWait_) wait = std::min(wait, WaitAfterFailure);
    auto deadline = Clock::now() + wait;
    while (!exited_ && pid_ > 0 && Clock::now() < deadline) Pump(Millis{10});
    Exit e;
    if (!exited_) {
        e.TimedOut = true;
        failedWait_ = true;
        return e;
    }
    if (WIFEXITED(status_)) {
        e.Exited = true;
        e.Code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        e.Signal = WTERMSIG(status_);
    }
    return e;
}

Cell Session::At(int col, int row) const {
    Cell out;
    if (col < 1 || col > cols_ || row < 1 || row > rows_) return out;
    VTermScreenCell c;
    VTermPos pos{row - 1, col - 1};
    if (!vterm_screen_get_cell(screen_, pos, &c)) return out;
    out.CodePoint = c.chars[0] ? c.chars[0] : ' ';
    bool rgb = false;
    out.Fg = PcColour(c.fg, rgb);
    out.Rgb = rgb;
    out.Bg = PcColour(c.bg, rgb);
    out.Blink = c.attrs.blink;
    out.Bold = c.attrs.bold;
    return out;
}

std::string Session::Text(int col, int row, int length) const {
    std::string out;
    for (int i = 0; i < length; ++i) out += Utf8(At(col + i, row).CodePoint);
    return out;
}

std::string Session::Row(int row) const {
    std::u32string cps;
    for (int c = 1; c <= cols_; ++c) cps += At(c, row).CodePoint;
    while (!cps.empty() && cps.back() == U' ') cps.pop_back();
    std::string out;
    for (char32_t cp : cps) out += Utf8(cp);
    return out;
}

bool Session::HasText(int col, int row, std::string_view text) const {
    std::u32string want = DecodeUtf8(text);
    if (row < 1 || row > rows_ || col < 1 || col + static_cast<int>(want.size()) - 1 > cols_)
        return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (At(col + static_cast<int>(i), row).CodePoint != want[i]) return false;
    return true;
}

std::pair<int, int> Session::Find(std::string_view text) const {
    std::u32string want = DecodeUtf8(text);
    for (int r = 1; r <= rows_; ++r) {
        std::u32string line;
        for (int c = 1; c <= cols_; ++c) line += At(c, r).CodePoint;
        size_t at = line.find(want);
        if (at != std::u32string::npos) return {static_cast<int>(at) + 1, r};
    }
    return {0, 0};
}

std::pair<int, int> Session::Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.col + 1, pos.row + 1};
}

bool Session::PenIsDefault() const {
    VTermState* state = vterm_obtain_state(vt_);
    VTermValue v;
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
    bool fg = VTERM_COLOR_IS_DEFAULT_FG(&v.color);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
    bool bg = VTERM_COLOR_IS_DEFAULT_BG(&v.color);
    vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
    bool blink = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
    bool bold = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
    bool reverse = v.boolean;
    return fg && bg && !blink && !bold && !reverse;
}

std::string Session::Dump() const {
    std::ostringstream out;
    auto [cc, cr] = Cursor();
    out << "screen " << cols_ << "x" << rows_ << ", cursor at col " << cc << " row " << cr
        << ", " << received_ << " bytes received\n";
    for (int r = 1; r <= rows_; ++r) {
        char num[16];
        snprintf(num, sizeof num, "%2d|", r);
        out << num << Row(r) << "\n";
    }
    return out.str();
}

termios Session::TermiosNow() const {
    termios t{};
    if (master_ >= 0) tcgetattr(master_, &t);
    return t;
}

bool Session::StartThrough(std::vector<std::string> prefix, const std::string& binary) {
    prefix_ = std::move(prefix);
    return Start(binary);
}

std::string Session::Stderr() const { return Slurp(root_ + "/stderr"); }

void Session::SetTermios(const termios& t) const {
    if (master_ >= 0) tcsetattr(master_, TCSANOW, &t);
}

int Session::PendingOutput() const {
    int n = 0;
    if (master_ < 0 || ioctl(master_, FIONREAD, &n) != 0) return -1;
    return n;
}

namespace {
// Stops or restarts the output of the pty's program side. The master's own flow control would
// hold the keys instead, so this goes through the slave, opened only for the call.
bool SetFlow(int master, int action) {
    char name[64];
    if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return false;
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = tcflow(fd, action) == 0;
    close(fd);
    return done;
}

std::string ProcFile(pid_t pid, const std::string& name) {
    return Slurp("/proc/" + std::to_string(pid) + "/" + name);
}
}  // namespace

bool Session::HoldOutput() const { return SetFlow(master_, TCOOFF); }

bool Session::ReleaseOutput() const { return SetFlow(master_, TCOON); }

char Session::ProcessState() const {
    if (pid_ <= 0 || exited_) return '?';
    // The name in parentheses may hold anything; the state follows the last ')'.
    std::string stat = ProcFile(pid_, "stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

long Session::BytesRead() const {
    if (pid_ <= 0 || exited_) return -1;
    std::istringstream io(ProcFile(pid_, "io"));
    std::string line;
    while (std::getline(io, line))
        if (line.rfind("rchar:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long Session::FileOffset(std::string_view name) const {
    if (pid_ <= 0 || exited_) return -1;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path want = fs::weakly_canonical(PathOf(name), ec);
    std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        std::error_code link;
        if (fs::read_symlink(e.path(), link) != want || link) continue;
        std::istringstream info(ProcFile(pid_, "fdinfo/" + e.path().filename().string()));
        std::string key;
        long pos = -1;
        if (info >> key >> pos && key == "pos:") return pos;
    }
    return -1;
}

namespace {
// clang-format off
constexpr uint16_t Cp437Table[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on
}  // namespace

uint32_t Cp437(unsigned char byte) { return Cp437Table[byte]; }

std::string Cp437ToUtf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += b < 0x80 ? std::string(1, c) : Utf8(Cp437Table[b]);
    }
    return out;
}

std::string SanitizerOptions() {
    const char* given = getenv("ASAN_OPTIONS");
    std::string options = given && *given ? std::string(given) + ":" : "";
    return "ASAN_OPTIONS=" + options + "detect_leaks=0";
}

}  // namespace pty
