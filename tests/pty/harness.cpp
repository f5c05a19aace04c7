/*
 * Drives a form program through a pseudo-terminal and checks its screen, its files and the way it
 * ends. Session starts the child, and Pump moves the output: it reads the master and Feed passes
 * the bytes to the emulator, whose query answers return through AnswerProgram. Waits such as
 * Await, WaitExit and Quiet loop over Pump, so the screen changes only while a test waits or
 * sends. When Pump finds the child ended, Reap drains the last output and records the final
 * terminal settings. The question helpers build on those waits, and the free /proc readers show
 * what the process is doing.
 */
#include "pty/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/pty_child.h"

namespace pty {

namespace {

using Clock = std::chrono::steady_clock;

// Once a wait has failed, the rest of the test only needs to fail, not to wait again.
constexpr Millis WaitAfterFailure{150};

// The terminal's answers to queries go back to the program, as a real terminal's do.
void AnswerProgram(const char* s, size_t len, void* user) {
    // This points at the session's own master_, not at a copy, so the value follows Start and
    // HangUp; a negative one means there is no line to answer on.
    auto* master = static_cast<const int*>(user);
    if (*master < 0) return;
    while (len > 0) {
        ssize_t n = write(*master, s, len);
        if (n < 0 && errno == EINTR) continue;
        // Apart from an interrupted call, a failed write drops the rest of the answer. Send can
        // pump and retry, but this is called with the emulator's answers and must not start
        // another read.
        if (n <= 0) return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string TermiosDiff(const termios& a, const termios& b) {
    std::ostringstream out;
    auto field = [&](const char* name, unsigned long x, unsigned long y) {
        // The base goes back to decimal after each field because the c_cc lines below print
        // through the same stream and are meant to be decimal.
        if (x != y) out << name << ": 0x" << std::hex << x << " != 0x" << y << std::dec << "\n";
    };
    field("c_iflag", a.c_iflag, b.c_iflag);
    field("c_oflag", a.c_oflag, b.c_oflag);
    field("c_cflag", a.c_cflag, b.c_cflag);
    field("c_lflag", a.c_lflag, b.c_lflag);
    field("c_line", a.c_line, b.c_line);
    for (int i = 0; i < NCCS; ++i) {
        // Control characters are shown as numbers: without the cast to int a byte such as 3 would
        // go out as a raw control character.
        if (a.c_cc[i] != b.c_cc[i])
            out << "c_cc[" << i << "]: " << int(a.c_cc[i]) << " != " << int(b.c_cc[i]) << "\n";
    }
    field("ispeed", cfgetispeed(&a), cfgetispeed(&b));
    field("ospeed", cfgetospeed(&a), cfgetospeed(&b));
    return out.str();
}

// Question n is at index n - 1. A trailing space is part of the prompt: WaitQuestion drops it to
// compare the row, while AskedAndAnswered still checks that cell's background.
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

// Each text fits the capacity ApplicationFile cuts it to, so the sample reaches the file whole.
// All of it is ASCII, so a byte is also a column, which the key by key mode of TypeRun counts on.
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

// The order must be that of Prompts, since the callers pick the answer to question q as element q
// - 1. The handle comes first here but second in the file.
std::vector<std::string> TypedAnswers(const Application& a) {
    auto n = [](long long v) { return std::to_string(v); };
    return {a.Handle,     a.FullName,   a.City,          a.State,       a.Country,
            n(a.ZipCode), a.Phone,      a.Reference1,    a.Reference2,  a.Reference3,
            a.Board1,     a.Board2,     a.Board3,        n(a.SystemMegs), n(a.PhoneLines),
            n(a.ModemSpeeds), n(a.MbWeek), n(a.HrsDay)};
}

std::string ApplicationFile(const Application& a) {
    // The capacity counts bytes: a full name of 40 bytes keeps its first 35, and a shorter one
    // stays as it is.
    auto text = [](const std::string& v, size_t capacity) { return v.substr(0, capacity); };
    auto n = [](long long v) { return std::to_string(v); };
    // The file's order is not the order of the questions: the full name comes before the handle.
    // EndedComplete compares the result byte for byte, so labels, their spaces and the order all
    // count.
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

// Each cell gets its own non-fatal checks, so one run reports every wrong cell with its position.
void ExpectColour(const Terminal& s, int col, int row, int length, int fg, bool blink) {
    for (int c = col; c < col + length; ++c) {
        Cell cell = s.At(c, row);
        EXPECT_EQ(cell.Fg, fg) << "col " << c << " row " << row;
        EXPECT_EQ(cell.Bg, 0) << "col " << c << " row " << row;
        EXPECT_EQ(cell.Blink, blink) << "col " << c << " row " << row;
    }
}

void ExpectCreditsScreen(const Terminal& s) {
    for (int r = 1; r <= 25; ++r) {
        if (r == 15) {
            // 34 blanks put the text at column 35, where the colour check below starts; the 29
            // blanks of the next row put its text at column 30 in the same way.
            EXPECT_EQ(s.Row(r), std::string(34, ' ') + "Coded By Wexlar") << s.Dump();
        } else if (r == 16) {
            EXPECT_EQ(s.Row(r), std::string(29, ' ') + "For QUiVET COURiERS 1995") << s.Dump();
        } else {
            EXPECT_EQ(s.Row(r), "") << "row " << r << "\n" << s.Dump();
        }
    }
    // The lengths are those of the two texts, 15 and 24 cells, so the blanks around them are not
    // checked for colour.
    ExpectColour(s, 35, 15, 15, 4, true);
    ExpectColour(s, 30, 16, 24, 8, false);
    EXPECT_EQ(s.Cursor(), std::make_pair(1, 17)) << s.Dump();
}

// The pause prompt on row 24 and the cursor on row 25, or on the last two rows of a smaller
// terminal.
static bool PauseShown(Terminal& s, Millis wait) {
    // With 25 rows or more nothing is hidden. With 10 rows, 15 are above the view, so the prompt
    // is looked for on row 9 and the cursor on row 10.
    int hidden = std::max(0, 25 - s.Rows());  // the rows above the view
    return s.WaitText(1, 24 - hidden, PausePrompt, wait) && s.WaitCursor(1, 25 - hidden, wait);
}

::testing::AssertionResult PassPause(Terminal& s) {
    if (!PauseShown(s, DefaultWait))
        return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
    // A key that fails to go out is not reported here; question 1 then never shows and the wait
    // below fails instead.
    s.Send("\r");
    return WaitQuestion(s, 1);
}

::testing::AssertionResult WaitQuestion(Terminal& s, int number) {
    // The number must be from 1 to QuestionCount; it is used as an index without a check.
    const char* prompt = Prompts[number - 1];
    // The row is compared without the blanks at its end, so the prompt loses its own as well.
    std::string trimmed = prompt;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    // Prompt, cursor and empty rows are tested in one condition, so they must all hold at the same
    // moment. A screen half cleared, with the last answer still on row 2, keeps the wait going.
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

::testing::AssertionResult AskedAndAnswered(Terminal& s, int number, std::string_view typed,
                                            bool enter) {
    // Nothing is typed until the question stands on its screen, so keys cannot land in the
    // question before it.
    if (auto shown = WaitQuestion(s, number); !shown) return shown;
    const char* prompt = Prompts[number - 1];
    // Decoding gives one element per character, so that index i stands for column i + 1 even where
    // a character takes several bytes.
    std::u32string promptCps = DecodeUtf8(prompt);
    for (size_t i = 0; i < promptCps.size(); ++i) {
        Cell c = s.At(static_cast<int>(i) + 1, 1);
        // A blank shows its background alone.
        if (c.Bg != 0 || (promptCps[i] != U' ' && (c.Fg != 3 || c.Blink)))
            return ::testing::AssertionFailure()
                   << "question " << number << ": prompt cell " << i + 1 << " has colour " << c.Fg
                   << " on " << c.Bg << (c.Blink ? " blinking" : "") << ", not cyan (3) on black";
    }
    s.Send(typed);
    // The echo is measured in characters, not bytes. "Ace" gives 3, so the cursor must come to
    // rest at column 4 of row 2.
    int length = static_cast<int>(DecodeUtf8(typed).size());
    if (!s.WaitText(1, 2, typed) || !s.WaitCursor(1 + length, 2))
        return ::testing::AssertionFailure()
               << "question " << number << ": \"" << typed << "\" not echoed on row 2\n"
               << s.Dump();
    // The text and cursor have arrived by now, so the colours can be read without another wait. As
    // in the prompt, a blank is judged by its background only.
    for (int i = 1; i <= length; ++i) {
        Cell c = s.At(i, 2);
        if (c.Bg != 0 || (c.CodePoint != U' ' && (c.Fg != 2 || c.Blink)))
            return ::testing::AssertionFailure()
                   << "question " << number << ": echo cell " << i << " has colour " << c.Fg
                   << " on " << c.Bg << ", not green (2) on black";
    }
    // Without Enter the answer stays on the screen, and the caller can go on editing or inspecting
    // it.
    if (enter) s.Send("\r");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AnswerQuestions(Terminal& s, const std::vector<std::string>& typed,
                                           int first, int last) {
    // The first question that fails ends the loop, and its message is returned. The vector needs
    // at least `last` entries, also when `first` is above 1.
    for (int q = first; q <= last; ++q)
        if (auto r = AskedAndAnswered(s, q, typed[static_cast<size_t>(q - 1)]); !r) return r;
    return ::testing::AssertionSuccess();
}

// Failed checks inside TypeRun do not return early, so the wait for the end is reached in any case
// and the caller gets an Exit to judge.
Exit CompleteRun(Session& s, const std::vector<std::string>& typed, Keys keys, Millis wait,
                 int* sent) {
    TypeRun(s, typed, keys, wait, sent);
    return s.WaitExit(wait);
}

void TypeRun(Terminal& s, const std::vector<std::string>& typed, Keys keys, Millis wait,
             int* sent) {
    // Counts the bytes meant to be sent, beginning with the Enter at the pause. Eighteen empty
    // answers would give 19.
    int count = 0;
    EXPECT_TRUE(PauseShown(s, wait))
        << "no pause prompt\n"
        << s.Dump();
    s.Send("\r");
    ++count;
    for (int q = 1; q <= QuestionCount; ++q) {
        const std::string& answer = typed[static_cast<size_t>(q - 1)];
        if (keys == Keys::Checked) {
            EXPECT_TRUE(AskedAndAnswered(s, q, answer));
        } else {
            EXPECT_TRUE(WaitQuestion(s, q));
            if (keys == Keys::Pasted) {
                s.Send(answer + "\r");
            } else {
                // One byte goes out at a time, and the next waits for the cursor to move: after
                // the first key (i = 0) it must be at column 2. This holds only for answers whose
                // bytes each take one column.
                for (size_t i = 0; i < answer.size(); ++i) {
                    s.Send(answer.substr(i, 1));
                    EXPECT_TRUE(s.WaitCursor(static_cast<int>(i) + 2, 2, wait))
                        << "question " << q << "\n"
                        << s.Dump();
                }
                s.Send("\r");
            }
        }
        // The extra one is the Enter that ends the answer in all three modes: "Ace" adds 4.
        count += static_cast<int>(answer.size()) + 1;
    }
    if (sent) *sent = count;
}

::testing::AssertionResult EndedComplete(const Session& s, const Exit& e, const Application& a) {
    // The way it ended comes first, since a program that still runs or was killed may have left
    // the file and the screen unfinished.
    if (!e.Exited || e.Code != 0)
        return ::testing::AssertionFailure()
               << (e.TimedOut ? "still running" : e.Exited ? "status " : "signal ")
               << (e.Exited ? e.Code : e.Signal) << "\n"
               << s.Dump();
    // A missing file reads as empty and fails here too, as the expected text always holds its
    // labels.
    if (s.ReadFile(a.Handle) != ApplicationFile(a))
        return ::testing::AssertionFailure() << "the application file is not the answers':\n"
                                             << s.ReadFile(a.Handle);
    // Only the texts and their places are checked; colours and the empty rows around them are left
    // to ExpectCreditsScreen.
    if (!s.HasText(35, 15, "Coded By Wexlar") || !s.HasText(30, 16, "For QUiVET COURiERS 1995"))
        return ::testing::AssertionFailure() << "no credits\n" << s.Dump();
    return ::testing::AssertionSuccess();
}

// The code is padded to three digits, so 6 is looked for as "006" and 106 as it is. The place may
// be any four upper-case hex digits.
static std::string ReportPattern(int code) {
    char digits[8];
    snprintf(digits, sizeof digits, "%03d", code);
    return std::string("Runtime error ") + digits + " at 0000:[0-9A-F]{4}\\.";
}

// regex_match needs the whole row to fit, so other text before or after the report makes this
// false.
bool IsReportRow(std::string_view row, int code) {
    return std::regex_match(std::string(row), std::regex(ReportPattern(code)));
}

bool IsReportBytes(std::string_view bytes, int code) {
    return std::regex_match(std::string(bytes), std::regex(ReportPattern(code) + "\r\n"));
}

// options_ is declared before screen_ and so is built first; the screen must read its size from
// the member, because the parameter has been moved from by then.
Session::Session(Options options)
    : options_(std::move(options)),
      // A program that switched to the alternate screen loses its last screen at the exit, as
      // on a real terminal.
      screen_(options_.Cols, options_.Rows, options_.Utf8, /*altScreen=*/true) {
    root_ = support::MakeTempFolder("quivet-pty-");
    work_ = root_ + "/work";
    stdoutPath_ = root_ + "/stdout";
    std::filesystem::create_directory(work_);
    // The emulator keeps the address of master_, which is still -1 here and is set by Start. The
    // address stays good because a Session can be neither copied nor moved.
    screen_.OnOutput(&AnswerProgram, &master_);
    screen_.EraseToDefault(options_.EraseToDefault);
}

Session::~Session() {
    // The child is dealt with before its working directory is removed. The error code keeps a
    // failed removal from throwing out of the destructor.
    child_.End();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string Session::PathOf(std::string_view name) const { return work_ + "/" + std::string(name); }

void Session::WriteFile(std::string_view name, std::string_view bytes) const {
    support::WriteFile(PathOf(name), bytes);
}

std::string Session::ReadFile(std::string_view name) const {
    return support::ReadFile(PathOf(name));
}

// The session is handed over by pointer, as it cannot be moved.
std::unique_ptr<Session> WithAdvert(std::string_view advert, Options options) {
    auto s = std::make_unique<Session>(std::move(options));
    s->WriteFile("quivet.add", advert);
    return s;
}

std::unique_ptr<Session> Begin(std::string_view advert, Options options) {
    auto s = WithAdvert(advert, std::move(options));
    // A failed start is recorded but does not stop the test; the caller still gets a session, one
    // whose pid and master are -1.
    EXPECT_TRUE(s->Start());
    return s;
}

bool Session::FileExists(std::string_view name) const {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling symbolic link counts as a file
    // that exists. An error counts as no file.
    return std::filesystem::exists(std::filesystem::symlink_status(PathOf(name), ec));
}

std::string Session::Stdout() const { return support::ReadFile(stdoutPath_); }

bool Session::Start(const std::string& binary) {
    support::PtyLaunch launch;
    // The environment is built from nothing, so the tester's own locale or terminal variables
    // cannot change what the program draws. Only the sanitizer variables below are carried over.
    launch.Env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work_};
    if (!options_.Term.empty()) launch.Env.push_back("TERM=" + options_.Term);
    if (!options_.ColorTerm.empty()) launch.Env.push_back("COLORTERM=" + options_.ColorTerm);
    if (!options_.LcAll.empty()) launch.Env.push_back("LC_ALL=" + options_.LcAll);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep)) launch.Env.push_back(std::string(keep) + "=" + v);
    for (auto& [k, v] : options_.Env) launch.Env.push_back(k + "=" + v);
    // Under StartThrough the prefix comes first: {"strace", "-o", "/dev/null"} is followed by the
    // binary and then by the program's own arguments. Plain Start leaves the prefix empty.
    launch.Argv = prefix_;
    launch.Argv.push_back(binary);
    launch.Argv.insert(launch.Argv.end(), options_.Args.begin(), options_.Args.end());
    launch.Cwd = work_;
    // The size comes from the emulator, so that the pty and the screen agree from the first frame.
    launch.Cols = screen_.Cols();
    launch.Rows = screen_.Rows();
    launch.Fds[0] = options_.StdinFd;
    launch.Fds[1] = options_.StdoutFd;
    launch.Fds[2] = options_.StderrFd;
    if (options_.RedirectStdout)
        launch.StdoutPath = options_.StdoutPath.empty() ? stdoutPath_ : options_.StdoutPath;
    // This lies in root_, beside the work folder, so it does not appear among the program's files.
    if (options_.RedirectStderr) launch.StderrPath = root_ + "/stderr";
    // The pty slave is the program's controlling terminal, so /dev/tty is the pty. It waits until
    // the terminal's settings have been read as it will find them.
    launch.HoldUntilGo = true;
    // On failure pid_ and master_ stay -1: Pump then only naps, Send refuses bytes, and WaitExit
    // reports a timeout at once.
    if (!child_.Start(launch)) return false;
    master_ = child_.Master();
    pid_ = child_.Pid();
    // On Linux the master reports the settings of the slave side, the ones the program sees. The
    // child is still held, so it cannot have changed them.
    tcgetattr(master_, &before_);
    // Until Reap reads the final settings, and also after a HangUp, after_ equals before_.
    after_ = before_;
    child_.Go();
    return true;
}

bool Session::Send(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    // One deadline covers the whole send, and it is looked at only when the terminal takes no more
    // bytes.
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
        // Some of the bytes may have gone out already, so a caller cannot simply send them all
        // again.
        return false;
    }
    // An empty string succeeds even without a program; anything else fails once the line is
    // closed.
    return left == 0;
}

void Session::Signal(int signo) const { child_.Signal(signo); }

void Session::Resize(int cols, int rows) {
    // The emulator changes size before the program hears of it, so the redraw that follows lands
    // on a screen of the new size.
    screen_.Resize(cols, rows);
    child_.Resize(cols, rows);
    Signal(SIGWINCH);
}

// This goes round Feed, so Raw and BytesReceived still cover the program's own output alone.
void Session::Scribble(std::string_view bytes) { screen_.Feed(bytes); }

void Session::HangUp() {
    child_.CloseMaster();
    // Every use of the line tests for -1, so reading, sending and the emulator's answers all stop
    // here. Pump still reaps the child, and WaitExit goes on working.
    master_ = -1;
}

void Session::Feed(const char* bytes, size_t n) {
    received_ += n;
    raw_.append(bytes, n);
    screen_.Feed(bytes, n);
}

void Session::Drain() {
    // Whatever the program wrote before it ended is still on its way through the pty; the
    // master reports EIO once all of it has been read and no slave is left open.
    if (master_ < 0) return;
    // The limit is on the whole drain: another process that holds the slave and keeps writing
    // cannot keep the test here for ever.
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

// The drain comes before the settings are read and before any wait sees exited_, so whoever learns
// of the end has the complete output too. It also reads while reading is paused.
void Session::Reap(int status) {
    exited_ = true;
    status_ = status;
    Drain();
    if (master_ >= 0) tcgetattr(master_, &after_);
}

void Session::Pump(Millis wait) {
    // The end is looked for before any reading, because Reap then reads everything that is left in
    // one go.
    if (pid_ > 0 && !exited_) {
        int status = 0;
        if (child_.Reap(status, 0)) {
            Reap(status);
            return;
        }
    }
    // With nothing to read, a short sleep keeps the loops that call this from spinning.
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
    // A timeout and an interrupted poll are treated alike: the callers loop and look at their own
    // deadlines.
    if (r <= 0) return;
    if (!(p.revents & POLLIN)) {
        // Hung up with nothing to read: the child is ending; let waitpid see it.
        std::this_thread::sleep_for(Millis{2});
        return;
    }
    char buf[65536];
    // Reads until the queue is empty, so one Pump can take many buffers. The loop ends on EAGAIN,
    // so the master has to be non-blocking; otherwise the read after the last byte would hang.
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

bool Session::Await(const std::function<bool()>& done, Millis wait) {
    if (failedWait_) wait = std::min(wait, WaitAfterFailure);
    auto deadline = Clock::now() + wait;
    for (;;) {
        // The condition is tested before the deadline, so even a wait of zero tests it once, and
        // the output of the last Pump still counts.
        if (done()) return true;
        auto now = Clock::now();
        if (now >= deadline) break;
        if (exited_) {
            // Nothing more can arrive.
            break;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - now);
        // Slices of about 20 ms let conditions that do not depend on output, such as the process
        // state, be tested again. The extra millisecond matters at the end: 0.4 ms left is cut to
        // 0, and a wait of 0 would spin.
        Pump(std::min(left, Millis{20}) + Millis{1});
    }
    // Nothing clears this again, so all later waits of the session are cut to WaitAfterFailure.
    failedWait_ = true;
    return false;
}

bool Session::Settle(Millis wait) {
    return WaitUntil(
        [&] {
            // After a HangUp PendingOutput gives -1, not 0, so the program never counts as settled
            // then.
            if (ProcessState() != 'S' || PendingOutput() != 0) return false;
            if (PollsWithoutEnd()) return true;
            std::istringstream call(ProcFile(pid_, "syscall"));
            std::string number;
            call >> number;
            // The first word of the syscall file is the number of the call the process sleeps in.
            // Any other call, such as a poll with a time limit, may end by itself and so does not
            // count as settled.
            return number == std::to_string(SYS_read) || number == std::to_string(SYS_write);
        },
        wait);
}

void Session::Quiet(Millis quiet, Millis wait) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && !exited_) {
        // Pump returns early when something arrives, so the byte count tells whether the pause was
        // really silent. Each arrival starts a new quiet period until `wait` runs out.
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
    // This also covers a program that never started. After a real end, a second call gives the
    // same Exit again, since status_ is kept.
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

termios Session::TermiosNow() const {
    // All fields are zero when the line is closed.
    termios t{};
    if (master_ >= 0) tcgetattr(master_, &t);
    return t;
}

bool Session::StartThrough(std::vector<std::string> prefix, const std::string& binary) {
    // The prefix is kept in the session, as Start has no parameter for it.
    prefix_ = std::move(prefix);
    return Start(binary);
}

std::string Session::Stderr() const { return support::ReadFile(root_ + "/stderr"); }

void Session::SetTermios(const termios& t) const {
    // TCSANOW takes effect at once. A mode that waits for the output to drain could block while
    // the output is held or unread.
    if (master_ >= 0) tcsetattr(master_, TCSANOW, &t);
}

int Session::PendingOutput() const {
    int n = 0;
    // -1 sets "cannot tell" apart from an empty queue, which is 0.
    if (master_ < 0 || ioctl(master_, FIONREAD, &n) != 0) return -1;
    return n;
}

std::string ProcFile(pid_t pid, const std::string& name) {
    return support::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The label counts only at the start of a line. The number may follow blanks and have a unit after
// it: a line of "VmHWM:", blanks and "1234 kB" gives 1234. A line that matches but holds no number
// makes stol throw.
long ProcValue(pid_t pid, const char* file, std::string_view label) {
    std::istringstream f(ProcFile(pid, file));
    for (std::string line; std::getline(f, line);)
        if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
    return -1;
}

namespace {
// Stops or restarts the output of the pty's program side. The master's own flow control would
// hold the keys instead, so this goes through the slave, opened only for the call.
bool SetFlow(int master, int action) {
    char name[64];
    if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return false;
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal. O_CLOEXEC keeps it
    // out of programs started meanwhile, which would hold the slave open and keep Drain from
    // seeing its end.
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = tcflow(fd, action) == 0;
    close(fd);
    return done;
}
}  // namespace

bool Session::HoldOutput() const { return SetFlow(master_, TCOOFF); }

bool Session::ReleaseOutput() const { return SetFlow(master_, TCOON); }

char Session::ProcessState() const {
    // Once the child is reaped its pid may belong to another process, so /proc is not asked any
    // more.
    return pid_ <= 0 || exited_ ? '?' : pty::ProcessState(pid_);
}

char ProcessState(pid_t pid) {
    // The name in parentheses may hold anything; the state follows the last ')'.
    std::string stat = ProcFile(pid, "stat");
    // In "42 (a) b) S 1" the last ')' is followed by a blank and then the S, two places on. An
    // empty or cut-off file gives '?'.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool Session::PollsWithoutEnd() const {
    if (pid_ <= 0 || exited_) return false;
    // "7 0x... 0x3 0xffffffff ...": poll's number, then its arguments, the timeout an int of -1;
    // a process that is running shows "running" instead.
    std::istringstream call(ProcFile(pid_, "syscall"));
    std::string number, fds, count, timeout;
    call >> number >> fds >> count >> timeout;
    // The timeout of -1 can show as 32 or 64 set bits, depending on how the argument was widened,
    // so both forms are accepted.
    return number == std::to_string(SYS_poll) &&
           (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
}

long Session::BytesRead() const {
    if (pid_ <= 0 || exited_) return -1;
    return ProcValue(pid_, "io", "rchar:");
}

long Session::FileOffset(std::string_view name) const {
    return pid_ <= 0 || exited_ ? -1 : pty::FileOffset(pid_, PathOf(name));
}

long FileOffset(pid_t pid, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The links in /proc name resolved paths, so the wanted path is resolved as well; otherwise a
    // symbolic link in the temporary folder's path would hide the match.
    fs::path want = fs::weakly_canonical(path, ec);
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // If the process is gone, the error code leaves nothing to iterate over and the result is -1.
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        std::error_code link;
        // A descriptor closed since the listing gives an error in `link` and is passed over.
        if (fs::read_symlink(e.path(), link) != want || link) continue;
        std::istringstream info(ProcFile(pid, "fdinfo/" + e.path().filename().string()));
        std::string key;
        long pos = -1;
        // The first entry of fdinfo is "pos:" and the offset in decimal. If the file is open more
        // than once, the first descriptor listed decides.
        if (info >> key >> pos && key == "pos:") return pos;
    }
    return -1;
}


std::string StdoutCase(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Redirected" : "Terminal";
}

// Call this after the child's end has been seen: TermiosAfter is read in Reap, and until then it
// is a copy of the settings before.
void ExpectTerminalHandedBack(const Session& s) {
    EXPECT_EQ(TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    EXPECT_TRUE(s.CursorVisible());
    EXPECT_TRUE(s.PenIsDefault());
}

bool SignalPending(const Session& s, int signo) {
    std::istringstream f(ProcFile(s.Pid(), "status"));
    std::string line;
    unsigned long long mask = 0;  // bit signo - 1, for the thread and the whole process
    while (std::getline(f, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            mask |= std::stoull(line.substr(7), nullptr, 16);
    // Signal 15 is bit 14, the mask 4000 in hex, and shifting by 14 brings it to the lowest place.
    // A process that is gone has no lines to read, and the answer is false.
    return (mask >> (signo - 1)) & 1;
}

// Seven digits with leading zeros make all lines equally long: 7 + 1 + 24 = 32 characters, or 34
// with CR LF, the figure LongAdvert reserves by.
std::string AdvertLine(int i) {
    char line[40];
    snprintf(line, sizeof line, "%07d QUiVET COURiERS want you", i);
    return line;
}

const std::string& LongAdvert() {
    // Built at the first call and then kept, so the reference stays good and tests that do not
    // need these 25.5 million bytes do not pay for them.
    static const std::string advert = [] {
        std::string a;
        a.reserve(static_cast<size_t>(LongAdvertLines) * 34);
        for (int i = 1; i <= LongAdvertLines; ++i) a += AdvertLine(i) + "\r\n";
        return a;
    }();
    return advert;
}

bool BlockedInAdvert(const Session& s, size_t advertSize) {
    long at = s.FileOffset("quivet.add");
    // The offset is tested for -1 before the cast, which would turn it into a huge number. An
    // offset equal to the size means the advert was read to its end.
    return at >= 0 && static_cast<size_t>(at) < advertSize && s.ProcessState() == 'S';
}

::testing::AssertionResult HoldInLongAdvert(Session& s) {
    if (!s.WaitUntil([&] {
            // Rows count from 1, so a row of 0 means the text was not found. Waiting for the
            // prompt as well lets a program that is already past the advert fail at once with its
            // own message.
            return s.Find(LongAdvertText).second != 0 || s.Find(PausePrompt).second != 0;
        }))
        return ::testing::AssertionFailure() << "nothing of the advert drawn\n" << s.Dump();
    if (s.Find(PausePrompt).second != 0)
        return ::testing::AssertionFailure()
               << "the advert was drawn before the terminal showed any of it: make it longer\n"
               << s.Dump();
    if (!s.HoldOutput()) return ::testing::AssertionFailure() << "the output cannot be held";
    // The waits keep reading, so what was queued before the hold still arrives; then the program's
    // next write blocks and it falls asleep. The size compared is LongAdvert's, so the session
    // must have been given that advert.
    if (!s.WaitUntil([&] { return BlockedInAdvert(s, LongAdvert().size()); }))
        return ::testing::AssertionFailure()
               << "the advert was read to its end before its output was held: make it longer\n"
               << "state " << s.ProcessState() << ", advert at " << s.FileOffset("quivet.add")
               << "\n"
               << s.Dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SignalAsOutputIsLetGo(Session& s, int signo) {
    s.Signal(SIGSTOP);
    // The stop takes effect some time after kill returns. Letting the output go before that could
    // let the blocked write finish and the program run on.
    if (!s.WaitUntil([&] { return s.ProcessState() == 'T'; }))
        return ::testing::AssertionFailure() << "not stopped: state " << s.ProcessState();
    if (!s.ReleaseOutput()) return ::testing::AssertionFailure() << "the output cannot be let go";
    s.Signal(signo);
    s.Signal(SIGCONT);  // both are taken before the program runs on
    return ::testing::AssertionSuccess();
}

bool WriteStallAdvert(const std::string& path) {
    static const std::string head = [] {
        std::string h(StallAdvertHead, ' ');
        // The fixed seed gives the same bytes in every run.
        uint32_t x = 1995;
        for (char& c : h) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The remainder runs from 0 to 0x2F, so the bytes run from 0xB0 to 0xDF, the shade,
            // line and block glyphs of code page 437. No line end is among them.
            c = static_cast<char>(0xB0 + x % 0x30);
        }
        return h;
    }();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure. ftruncate then extends the file without writing, and the
    // hole reads as zero bytes.
    bool done = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                ftruncate(fd, StallAdvertSize) == 0;
    close(fd);
    return done;
}

const std::string& Strace() {
    static const std::string found = [] {
        std::string path = support::FindTool("strace");
        if (path.empty()) return path;
        // Finding the tool does not prove that it may trace, so it is tried once on /bin/true. Any
        // failure gives the empty string, and the result is kept for later calls.
        pid_t pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "-qq", "-o", "/dev/null", "-e", "trace=none",
                  "/bin/true", static_cast<char*>(nullptr));
            // _exit leaves the forked copy without running the test's exit handlers or flushing
            // its buffers a second time.
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return std::string();
        return path;
    }();
    return found;
}

void NoCoreFiles() {
    // Child processes inherit the limit. The hard limit is 0 as well, so an unprivileged program
    // cannot raise it again.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

std::string CrashSanitizerOptions() {
    const char* given = getenv("ASAN_OPTIONS");
    // Options already given are kept and come first, since of two settings with the same name the
    // later one holds. The colon is added only when there is something before it.
    return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
           "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0";
}

std::string SanitizerOptions() {
    const char* given = getenv("ASAN_OPTIONS");
    std::string options = given && *given ? std::string(given) + ":" : "";
    // With "a=1" given, the result is "ASAN_OPTIONS=a=1:detect_leaks=0".
    return "ASAN_OPTIONS=" + options + "detect_leaks=0";
}

}  // namespace pty
