// quivet-collect, the real program on real folders, beside the real form answered in a pty: what
// it moves and what it writes beside it, what it leaves (a file a run holds or has open, the
// advert, anything that is no finished application), names that never replace an earlier
// application, collecting while callers answer, and its refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pty::Session;

struct Collected {
    int Status = -1;  // the exit status; -1 when it did not exit by itself in time
    std::string Out, Err;
};

// Runs quivet-collect with `args` (and TZ=UTC, so its names are known) through the command
// `prefix` (none: directly), and waits for its end.
Collected Collect(const std::vector<std::string>& args,
                  const std::vector<std::string>& prefix = {}) {
    Collected c;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return c;
    std::vector<std::string> words = prefix;
    words.push_back(QUIVET_COLLECT);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"TZ=UTC0"};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TZ=", 3) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return c;
    }
    // Both pipes to their ends; a collector that never ends fails the test within the bound.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&c.Out, &c.Err};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0) kill(pid, SIGKILL);
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (open == 0 && WIFEXITED(status)) c.Status = WEXITSTATUS(status);
    return c;
}

// The lines printed, each without its LF, in any order: the walk takes a folder's names in the
// order the file system gives them.
std::multiset<std::string> Lines(const std::string& out) {
    std::multiset<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.insert(out.substr(at, end - at));
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    return lines;
}

std::string Describe(const Collected& c) {
    return "status " + std::to_string(c.Status) + "\nout:\n" + c.Out + "err:\n" + c.Err;
}

// The name an application finished at the file's modification time gets (in UTC, the
// collector's TZ here).
std::string Stamped(const std::string& name, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    struct tm t {};
    gmtime_r(&st.st_mtim.tv_sec, &t);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H-%M-%S", &t);
    return name + "." + when;
}

// The copy for reading, from the tests' own code page 437 table: each byte as its glyph in
// UTF-8, each CR LF as LF.
std::string Readable(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else {
            out += support::Utf8(support::Cp437(static_cast<unsigned char>(bytes[i])));
        }
    }
    return out;
}

// Everything under `dir` as it stands: each entry's kind, inode and bytes (or link target),
// symlinks not followed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) what += support::ReadFile(e.path());
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(e.path()).string();
        all[fs::relative(e.path(), dir).string()] = what;
    }
    return all;
}

// Every file under `dir`, by its path beneath it.
std::set<std::string> FilesUnder(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// The contents of the archived originals under `dir` (every file but the copies for reading).
std::multiset<std::string> Originals(const std::string& dir) {
    std::multiset<std::string> all;
    for (const std::string& name : FilesUnder(dir))
        if (!name.ends_with(".txt")) all.insert(support::ReadFile(dir + "/" + name));
    return all;
}

// The sample application with another handle and full name (code page 437 bytes).
pty::Application Applicant(const std::string& handle, const std::string& fullName) {
    pty::Application a = pty::SampleApplication();
    a.Handle = handle;
    a.FullName = fullName;
    return a;
}

// What an applicant types for `a` on a UTF-8 terminal.
std::vector<std::string> Typed(const pty::Application& a) {
    std::vector<std::string> typed = pty::TypedAnswers(a);
    for (std::string& t : typed) t = pty::Cp437ToUtf8(t);
    return typed;
}

// A whole run of the real form answering `a`, in the session's folder; its file must be exact.
::testing::AssertionResult Applies(Session& s, const pty::Application& a) {
    if (!s.Start()) return ::testing::AssertionFailure() << "the form did not start";
    pty::Exit e = pty::CompleteRun(s, Typed(a));
    if (!e.Exited || e.Code != 0)
        return ::testing::AssertionFailure() << "the form ended with " << e.Code << "\n"
                                             << s.Dump();
    if (s.ReadFile(pty::Cp437ToUtf8(a.Handle)) != pty::ApplicationFile(a))
        return ::testing::AssertionFailure() << "the form's file is not the answers'";
    return ::testing::AssertionSuccess();
}

class Collector : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = support::MakeTempFolder("quivet-collect-");
        folder_ = root_ + "/folder";
        archive_ = root_ + "/archive";
        fs::create_directory(folder_);
        fs::create_directory(archive_);
        support::WriteFile(folder_ + "/quivet.add", pty::SmallAdvert);
    }
    void TearDown() override {
        umount2(OwnFileSystem().c_str(), MNT_DETACH);  // where a test mounted one and failed
        fs::remove_all(root_);
    }

    // A session of the form in the folder.
    std::unique_ptr<Session> Form() const {
        pty::Options o;
        o.WorkDir = folder_;
        return std::make_unique<Session>(o);
    }
    Collected Run(std::vector<std::string> options = {},
                  const std::vector<std::string>& prefix = {}) const {
        options.push_back(folder_);
        options.push_back(archive_);
        return Collect(options, prefix);
    }
    // A folder for the archive on a file system other than the form's folder's, in `other`:
    // /dev/shm where it is one (a tmpfs of its own on Linux), else a tmpfs mounted in the test's
    // own folder, in a mount namespace of this test's process alone (the collector it starts
    // shares it). False, with the privilege missing in `why`, where the mount is not allowed;
    // any other failure fails the test.
    bool OtherFileSystem(std::string& other, std::string& why) const {
        struct stat here {};
        EXPECT_EQ(stat(folder_.c_str(), &here), 0) << strerror(errno);
        struct stat shm {};
        if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && shm.st_dev != here.st_dev) {
            char pattern[] = "/dev/shm/quivet-collect-XXXXXX";
            if (!mkdtemp(pattern)) {
                ADD_FAILURE() << "/dev/shm: " << strerror(errno);
                return false;
            }
            other = pattern;
            return true;
        }
        if (unshare(CLONE_NEWNS) != 0) {
            if (errno != EPERM) ADD_FAILURE() << "unshare: " << strerror(errno);
            why = "needs a second file system: /dev/shm is none here, and mounting a tmpfs "
                  "needs the privilege CAP_SYS_ADMIN";
            return false;
        }
        // Nothing mounted here reaches the machine's own namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "mount --make-rprivate /: " << strerror(errno);
            return false;
        }
        other = OwnFileSystem();
        fs::create_directory(other);
        if (mount("quivet-test", other.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
            ADD_FAILURE() << "mount tmpfs " << other << ": " << strerror(errno);
            return false;
        }
        return true;
    }
    // Removes a folder OtherFileSystem gave, or the tmpfs it mounted.
    void DropOtherFileSystem(const std::string& other) const {
        if (other == OwnFileSystem()) umount2(other.c_str(), MNT_DETACH);
        fs::remove_all(other);
    }
    std::string OwnFileSystem() const { return root_ + "/other-fs"; }
    std::string InFolder(const std::string& name) const { return folder_ + "/" + name; }
    std::string InArchive(const std::string& name) const { return archive_ + "/" + name; }

    std::string root_, folder_, archive_;
};

// A finished application, at the top or in a sub-folder, goes to the same place in the archive
// under the handle and its time, the code page 437 original byte for byte with its mode and
// times, and beside it the copy for reading in UTF-8 with LF endings; one line says so.
TEST_F(Collector, MovesAFinishedApplicationBesideItsCopyForReading) {
    struct Case {
        const char* Handle;
        const char* Folder;
    };
    for (const Case& c : {Case{"J\x94rg", ""}, Case{"sub/\x99"
                                                    "de",
                                                    "sub/"}}) {
        SCOPED_TRACE(pty::Cp437ToUtf8(c.Handle));
        if (c.Folder[0]) fs::create_directory(InFolder(c.Folder));
        const pty::Application a = Applicant(c.Handle, "J\x94rg \x8erger \x84\x81\xe1");
        auto s = Form();
        ASSERT_TRUE(Applies(*s, a));
        const std::string name = pty::Cp437ToUtf8(c.Handle);
        struct stat before {};
        ASSERT_EQ(stat(InFolder(name).c_str(), &before), 0);
        const std::string archived =
            std::string(c.Folder) + Stamped(fs::path(name).filename(), InFolder(name));

        Collected r = Run();
        ASSERT_EQ(r.Status, 0) << Describe(r);
        EXPECT_EQ(r.Out, "moved " + InFolder(name) + " -> " + InArchive(archived) + "\n");
        EXPECT_EQ(r.Err, "");
        EXPECT_EQ(FilesUnder(archive_), (std::set<std::string>{archived, archived + ".txt"}));
        EXPECT_EQ(support::ReadFile(InArchive(archived)), pty::ApplicationFile(a));
        EXPECT_EQ(support::ReadFile(InArchive(archived + ".txt")),
                  Readable(pty::ApplicationFile(a)));
        EXPECT_NE(support::ReadFile(InArchive(archived + ".txt")).find("J\xc3\xb6rg \xc3\x84rger"),
                  std::string::npos);
        for (const std::string& kept : {archived, archived + ".txt"}) {
            struct stat after {};
            ASSERT_EQ(stat(InArchive(kept).c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode) << kept;
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << kept;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << kept;
        }
        EXPECT_EQ(FilesUnder(folder_), std::set<std::string>{"quivet.add"});
        fs::remove_all(archive_);
        fs::create_directory(archive_);
    }
}

// A file a run holds (the form waiting at a question: empty and locked) and a finished one that
// something has open (as a run has between its open and its lock) are left as they are, with
// --remove-empty too; once let go, both are collected.
TEST_F(Collector, LeavesAFileThatARunHoldsOrHasOpen) {
    const pty::Application held = Applicant("Held", "First Caller");
    const pty::Application open = Applicant("Open", "Second Caller");
    support::WriteFile(InFolder(open.Handle), pty::ApplicationFile(open));
    int fd = ::open(InFolder(open.Handle).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto s = Form();
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AnswerQuestions(*s, Typed(held), 1, 1));
    ASSERT_TRUE(pty::WaitQuestion(*s, 2));
    const auto before = Snapshot(folder_);
    ASSERT_EQ(before.count(held.Handle), 1u);

    for (auto options : {std::vector<std::string>{}, {"--remove-empty"}}) {
        Collected r = Run(options);
        EXPECT_EQ(r.Status, 0) << Describe(r);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(Snapshot(folder_), before);
        EXPECT_TRUE(FilesUnder(archive_).empty());
    }

    ASSERT_TRUE(pty::AnswerQuestions(*s, Typed(held), 2));
    pty::Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited && e.Code == 0) << s->Dump();
    close(fd);
    Collected r = Run();
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(FilesUnder(folder_), std::set<std::string>{"quivet.add"});
    EXPECT_EQ(Originals(archive_),
              (std::multiset<std::string>{pty::ApplicationFile(held), pty::ApplicationFile(open)}));
}

// A run that opens a finished application while the collector holds it is refused at once and
// stops with 11, as when another run holds the file, and the file stays whole: the lease the
// collector holds it with, taken here by the test, lets no run keep the moved file open.
TEST_F(Collector, ARunOpeningAFileUnderTheLeaseStopsWith11) {
    const pty::Application a = Applicant("Ace", "First Caller");
    support::WriteFile(InFolder("Ace"), pty::ApplicationFile(a));
    int fd = ::open(InFolder("Ace").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The run's open breaks the lease: its notice goes to the holder, this process.
    struct sigaction ignore {
    }, was{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &was);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        int err = errno;
        close(fd);
        sigaction(SIGIO, &was, nullptr);
        GTEST_SKIP() << "no write lease here: " << strerror(err);
    }
    auto s = Form();
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "Ace"));
    pty::Exit e = s->WaitExit();
    close(fd);
    sigaction(SIGIO, &was, nullptr);
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 11) << s->Dump();
    EXPECT_TRUE(pty::IsReportRow(s->Row(1), 11)) << s->Dump();
    EXPECT_EQ(support::ReadFile(InFolder("Ace")), pty::ApplicationFile(a));
}

// The same handle applying twice, each collected in turn: both are kept. Finished in the same
// second, the second gets the next count.
TEST_F(Collector, TwoApplicationsOfOneHandleAreBothKept) {
    const pty::Application first = Applicant("Ace", "First Caller");
    const pty::Application second = Applicant("Ace", "Second Caller");
    auto s = Form();
    ASSERT_TRUE(Applies(*s, first));
    const std::string stamp = Stamped("Ace", InFolder("Ace"));
    struct stat st {};
    ASSERT_EQ(stat(InFolder("Ace").c_str(), &st), 0);
    Collected r = Run();
    ASSERT_EQ(r.Status, 0) << Describe(r);

    auto t = Form();
    ASSERT_TRUE(Applies(*t, second));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, InFolder("Ace").c_str(), times, 0), 0);
    r = Run();
    ASSERT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "moved " + InFolder("Ace") + " -> " + InArchive(stamp + ".2") + "\n");
    EXPECT_EQ(FilesUnder(archive_),
              (std::set<std::string>{stamp, stamp + ".txt", stamp + ".2", stamp + ".2.txt"}));
    EXPECT_EQ(support::ReadFile(InArchive(stamp)), pty::ApplicationFile(first));
    EXPECT_EQ(support::ReadFile(InArchive(stamp + ".2")), pty::ApplicationFile(second));
    EXPECT_EQ(support::ReadFile(InArchive(stamp + ".2.txt")),
              Readable(pty::ApplicationFile(second)));
}

// Collecting without a pause (--remove-empty too) while callers answer one after another under
// one handle, each typing key by key: every application reaches the archive whole, none is
// taken half-written, and no caller's file is removed while it is still empty.
TEST_F(Collector, NothingIsLostWhileCallersAnswer) {
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::vector<Collected> failures;
    std::thread loop([&] {
        while (!stop) {
            Collected r = Run({"--remove-empty"});
            if (r.Status != 0 || !r.Err.empty()) failures.push_back(r);
            ++passes;
        }
    });
    std::multiset<std::string> applied;
    for (const char* caller : {"First Caller", "Second Caller", "Third Caller"}) {
        SCOPED_TRACE(caller);
        const pty::Application a = Applicant("Ace", caller);
        auto s = Form();
        ASSERT_TRUE(s->Start());
        pty::Exit e = pty::CompleteRun(*s, Typed(a), pty::Keys::Typed);
        ASSERT_TRUE(e.Exited && e.Code == 0) << s->Dump();
        applied.insert(pty::ApplicationFile(a));
        // The next caller comes once this one's file is collected, or it would rewrite it.
        ASSERT_TRUE(support::AwaitChangeIn(
            fs::path(InFolder("Ace")).parent_path(), [&] { return !fs::exists(InFolder("Ace")); },
            std::chrono::seconds(20)))
            << "not collected";
    }
    stop = true;
    loop.join();
    Collected r = Run();
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "");
    for (const Collected& f : failures) ADD_FAILURE() << Describe(f);
    EXPECT_GT(passes.load(), 3);
    EXPECT_EQ(Originals(archive_), applied);
    EXPECT_EQ(FilesUnder(archive_).size(), 6u);
    EXPECT_EQ(FilesUnder(folder_), std::set<std::string>{"quivet.add"});
}

// Nothing but finished applications is ever touched: not the advert (also when it is a link to
// a file in the folder that reads as an application), not a file that merely looks like one,
// a run's partial file, an application with a second name or a symlink to one elsewhere, a FIFO
// or an empty file. --list
// says what a pass would move and moves nothing; --remove-empty removes the empty file alone.
TEST_F(Collector, TouchesNothingButFinishedApplications) {
    const std::string ace = pty::ApplicationFile(Applicant("Ace", "A Caller"));
    const std::string advertLike = pty::ApplicationFile(Applicant("ads/now", "Not A Caller"));
    fs::remove(InFolder("quivet.add"));
    fs::create_directory(InFolder("ads"));
    support::WriteFile(InFolder("ads/now"), advertLike);
    fs::create_symlink("ads/now", InFolder("quivet.add"));
    support::WriteFile(InFolder("Ace"), ace);
    support::WriteFile(InFolder("Bob"), pty::ApplicationFile(Applicant("Other", "Named Other")));
    support::WriteFile(InFolder("notes.txt"), "Name: a sysop's notes\r\n");
    support::WriteFile(InFolder("Partial"),
                       pty::ApplicationFile(Applicant("Partial", "Cut Short")).substr(0, 200));
    std::string lf = pty::ApplicationFile(Applicant("Lf", "Line Feeds"));
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    support::WriteFile(InFolder("Lf"), lf);
    support::WriteFile(root_ + "/Zed", pty::ApplicationFile(Applicant("Zed", "Far Away")));
    fs::create_symlink(root_ + "/Zed", InFolder("Zed"));
    support::WriteFile(InFolder("Dup"), pty::ApplicationFile(Applicant("Dup", "Two Names")));
    ASSERT_EQ(link(InFolder("Dup").c_str(), (root_ + "/Dup").c_str()), 0);
    ASSERT_EQ(mkfifo(InFolder("Pipe").c_str(), 0600), 0);
    support::WriteFile(InFolder("Nob"), "");
    auto all = Snapshot(folder_);
    const auto zed = support::ReadFile(root_ + "/Zed");

    Collected r = Run({"--list"});
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "would move " + InFolder("Ace") + "\n");
    r = Run({"--list", "--remove-empty"});
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(Lines(r.Out),
              (std::multiset<std::string>{"would move " + InFolder("Ace"),
                                          "would remove " + InFolder("Nob") + " (empty)"}));
    EXPECT_EQ(Snapshot(folder_), all);
    EXPECT_TRUE(FilesUnder(archive_).empty());

    const std::string stamp = Stamped("Ace", InFolder("Ace"));
    r = Run();
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "moved " + InFolder("Ace") + " -> " + InArchive(stamp) + "\n");
    all.erase("Ace");
    EXPECT_EQ(Snapshot(folder_), all);
    r = Run({"--remove-empty"});
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "removed " + InFolder("Nob") + " (empty)\n");
    all.erase("Nob");
    EXPECT_EQ(Snapshot(folder_), all);
    EXPECT_EQ(support::ReadFile(root_ + "/Zed"), zed);
    EXPECT_EQ(Originals(archive_), std::multiset<std::string>{ace});
}

// Run as another user than the files' owner (a door user's files in the shared folder), the
// collector gets the lease only with CAP_LEASE, as the example service grants it. Without it the
// form's flock alone holds: a file a run holds stays, one nobody holds is moved, and since an
// empty file could be one a run has just made and not locked yet, --remove-empty removes
// nothing. With it, a finished file that something merely has open stays too, and the empty one
// is removed.
TEST_F(Collector, AnotherUsersFilesAreHeldByTheLockAloneOrWithCapLease) {
    const std::string setpriv = support::FindTool("setpriv");
    if (geteuid() != 0 || setpriv.empty())
        GTEST_SKIP() << "needs root and setpriv (Debian util-linux) to run as another user";
    for (const std::string& dir : {root_, folder_, archive_}) chmod(dir.c_str(), 0777);
    for (bool capLease : {false, true}) {
        SCOPED_TRACE(capLease ? "with CAP_LEASE" : "without it");
        const std::string held = pty::ApplicationFile(Applicant("Held", "A Caller"));
        const std::string open = pty::ApplicationFile(Applicant("Open", "Another Caller"));
        const std::string free = pty::ApplicationFile(Applicant("Free", "A Third Caller"));
        support::WriteFile(InFolder("Held"), held);
        support::WriteFile(InFolder("Free"), free);
        support::WriteFile(InFolder("Nob"), "");
        if (capLease) support::WriteFile(InFolder("Open"), open);
        int locked = ::open(InFolder("Held").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(locked, 0);
        ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
        int opened = capLease ? ::open(InFolder("Open").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        const std::string stamp = Stamped("Free", InFolder("Free"));
        std::vector<std::string> as{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (capLease) {
            as.push_back("--inh-caps=+lease");
            as.push_back("--ambient-caps=+lease");
        }
        as.push_back("--");
        Collected r = Run({"--remove-empty"}, as);
        close(locked);
        if (opened >= 0) close(opened);
        EXPECT_EQ(r.Status, 0) << Describe(r);
        std::multiset<std::string> out{"moved " + InFolder("Free") + " -> " + InArchive(stamp)};
        std::set<std::string> left{"quivet.add", "Held", "Nob"};
        if (capLease) {
            out.insert("removed " + InFolder("Nob") + " (empty)");
            left = {"quivet.add", "Held", "Open"};
        }
        EXPECT_EQ(Lines(r.Out), out);
        EXPECT_EQ(FilesUnder(folder_), left);
        EXPECT_EQ(support::ReadFile(InFolder("Held")), held);
        EXPECT_EQ(support::ReadFile(InArchive(stamp)), free);
        for (const std::string& name : left)
            if (name != "quivet.add") fs::remove(InFolder(name));
        fs::remove_all(archive_);
        fs::create_directory(archive_);
        chmod(archive_.c_str(), 0777);
    }
}

// An archive on another file system: the application is copied there, with its mode and times,
// and the original removed.
TEST_F(Collector, CopiesAcrossFileSystems) {
    std::string other, why;
    if (!OtherFileSystem(other, why)) GTEST_SKIP() << why;
    const std::string ace = pty::ApplicationFile(Applicant("Ace", "A Caller"));
    support::WriteFile(InFolder("Ace"), ace);
    chmod(InFolder("Ace").c_str(), 0640);
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, InFolder("Ace").c_str(), times, 0), 0);
    Collected r = Collect({folder_, other});
    EXPECT_EQ(r.Status, 0) << Describe(r);
    EXPECT_EQ(r.Out, "moved " + InFolder("Ace") + " -> " + other + "/Ace.2023-11-14T22-13-20\n");
    EXPECT_FALSE(fs::exists(InFolder("Ace")));
    EXPECT_EQ(support::ReadFile(other + "/Ace.2023-11-14T22-13-20"), ace);
    EXPECT_EQ(support::ReadFile(other + "/Ace.2023-11-14T22-13-20.txt"), Readable(ace));
    struct stat st {};
    ASSERT_EQ(stat((other + "/Ace.2023-11-14T22-13-20").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    DropOtherFileSystem(other);
}

// Wrong arguments, and an archive that is missing or that a caller's handle could reach (the
// folder itself or inside it): status 2, a line on standard error, nothing moved.
TEST_F(Collector, RefusesWhatItCannotUse) {
    support::WriteFile(InFolder("Ace"), pty::ApplicationFile(Applicant("Ace", "A Caller")));
    fs::create_directory(InFolder("sub"));
    const auto all = Snapshot(folder_);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {folder_},
        {folder_, archive_, archive_},
        {"--all", folder_, archive_},
        {folder_, root_ + "/missing"},
        {root_ + "/missing", archive_},
        {folder_, folder_},
        {folder_, folder_ + "/sub/"},
        {root_, folder_},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Collected r = Collect(args);
        EXPECT_EQ(r.Status, 2) << Describe(r);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err, "");
        EXPECT_EQ(Snapshot(folder_), all);
    }
}

// A stop request that comes in the middle of a move, raised as the collector renames the file
// into the archive, waits until the file is wholly moved: the original in the archive byte for
// byte, its copy for reading beside it and its line printed; then it ends the collector.
TEST_F(Collector, AStopRequestInTheMiddleOfAMoveWaitsUntilTheMoveIsDone) {
    if (pty::Strace().empty()) GTEST_SKIP() << pty::NoStrace;
    pty::NoCoreFiles();  // SIGQUIT's
    const pty::Application a = Applicant("Mover", "Moved Caller");
    for (const char* signal : {"SIGHUP", "SIGINT", "SIGTERM", "SIGQUIT"}) {
        SCOPED_TRACE(signal);
        support::WriteFile(InFolder(a.Handle), pty::ApplicationFile(a));
        const std::string archived = Stamped(a.Handle, InFolder(a.Handle));
        Collected r = Run({}, {pty::Strace(), "-qq", "-o", "/dev/null", "-E",
                               pty::SanitizerOptions(), "-e", "trace=renameat2", "-e",
                               std::string("inject=renameat2:signal=") + signal});
        EXPECT_EQ(r.Status, -1) << "it did not end by the signal\n" << Describe(r);
        EXPECT_EQ(r.Out, "moved " + InFolder(a.Handle) + " -> " + InArchive(archived) + "\n");
        EXPECT_EQ(FilesUnder(archive_), (std::set<std::string>{archived, archived + ".txt"}));
        EXPECT_EQ(support::ReadFile(InArchive(archived)), pty::ApplicationFile(a));
        EXPECT_EQ(support::ReadFile(InArchive(archived + ".txt")),
                  Readable(pty::ApplicationFile(a)));
        EXPECT_EQ(FilesUnder(folder_), std::set<std::string>{"quivet.add"});
        fs::remove_all(archive_);
        fs::create_directory(archive_);
    }
}

}  // namespace

// A racer who may write the folder swaps an application's name for a symlink (to a file outside
// that reads as an application, and to the advert) and back, over and over, while the collector
// runs pass after pass into `archive`; a new application is put in as each one is collected.
// Whatever the racer wins, the archive holds no symlink, each application exactly once with its
// copy for reading, each `moved` line names an application that is there, the only complaints
// are the lines that say what was put back, and nothing is lost or touched outside the folder.
void CollectBesideARacer(const std::string& root, const std::string& folder,
                         const std::string& archive) {
    constexpr int Passes = 2000;
    const std::string outside = root + "/outside";
    const std::string outsideBytes = pty::ApplicationFile(Applicant("Ace", "Not In The Folder"));
    support::WriteFile(outside, outsideBytes);
    const std::string advert = support::ReadFile(folder + "/quivet.add");
    const std::string name = folder + "/Ace", aside = folder + "/Ace.aside";
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        struct stat st {};
        for (long i = 0; !stop; ++i) {
            if (lstat(aside.c_str(), &st) == 0) {
                // Back: the application to its name, and what stood there (the symlink, or
                // whatever the collector put back) aside, to be removed if it is a symlink.
                if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) ==
                    0) {
                    if (lstat(aside.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                        unlink(aside.c_str());
                } else {
                    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
                }
                // A while at its name, so that the collector takes it now and then.
                for (long k = i % 97; k > 0; --k) std::this_thread::yield();
            } else if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(),
                                 RENAME_NOREPLACE) == 0 &&
                       symlink(i % 2 ? outside.c_str() : "quivet.add", name.c_str()) == 0) {
                ++swaps;
            }
        }
    });
    std::multiset<std::string> applied;
    int moved = 0, won = 0;
    std::vector<std::string> faults;
    const std::string complaint =
        "quivet-collect: " + name + ": replaced while it was collected; ";
    for (int pass = 0; pass < Passes && faults.size() < 10; ++pass) {
        if (moved == static_cast<int>(applied.size())) {
            // The next application, staged outside and put in whole, with a time of its own.
            const std::string bytes =
                pty::ApplicationFile(Applicant("Ace", "Caller " + std::to_string(applied.size())));
            const std::string staged = root + "/staged";
            support::WriteFile(staged, bytes);
            const struct timespec at = {1700000000 + static_cast<time_t>(applied.size()), 0};
            const struct timespec times[2] = {at, at};
            utimensat(AT_FDCWD, staged.c_str(), times, 0);
            ASSERT_EQ(rename(staged.c_str(), name.c_str()), 0);
            applied.insert(bytes);
        }
        Collected r = Collect({folder, archive});
        for (const std::string& line : Lines(r.Err))
            if (!line.starts_with(complaint))
                faults.push_back("err: " + line);
            else
                ++won;
        if (r.Status != 0 && (r.Status != 1 || r.Err.empty())) faults.push_back(Describe(r));
        for (const std::string& line : Lines(r.Out)) {
            const std::string head = "moved " + name + " -> " + archive + "/";
            struct stat st {};
            const std::string to = archive + "/" + line.substr(std::min(line.size(), head.size()));
            if (!line.starts_with(head) || lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                applied.count(support::ReadFile(to)) == 0)
                faults.push_back("moved what is not an application: " + line);
            ++moved;
        }
    }
    stop = true;
    racer.join();
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_GT(swaps.load(), Passes / 10) << "the racer hardly ran";
    // How often the racer won the window: it depends on the machine, so it is shown, not asserted.
    ::testing::Test::RecordProperty("RacesWon", won);
    // With the racer gone, whatever it left aside goes back to its name and is collected.
    struct stat st {};
    if (lstat(aside.c_str(), &st) == 0) {
        if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(name.c_str());
        rename(aside.c_str(), name.c_str());
    }
    Collected last = Collect({folder, archive});
    EXPECT_EQ(last.Status, 0) << Describe(last);
    moved += static_cast<int>(Lines(last.Out).size());
    EXPECT_EQ(moved, static_cast<int>(applied.size()));
    for (const auto& e : fs::recursive_directory_iterator(archive))
        EXPECT_FALSE(e.is_symlink()) << "archived a symlink: " << e.path();
    EXPECT_EQ(Originals(archive), applied);
    EXPECT_EQ(FilesUnder(archive).size(), 2 * applied.size());
    // The folder keeps the advert and perhaps symlinks the collector put back; no application.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_TRUE(e.path().filename() == "quivet.add" || e.is_symlink()) << e.path();
    EXPECT_EQ(support::ReadFile(folder + "/quivet.add"), advert);
    EXPECT_EQ(support::ReadFile(outside), outsideBytes);
}

TEST_F(Collector, MovesOnlyTheFileItHeldBesideARacer) {
    CollectBesideARacer(root_, folder_, archive_);
}

TEST_F(Collector, RemovesOnlyTheFileItHeldAcrossFileSystemsBesideARacer) {
    std::string other, why;
    if (!OtherFileSystem(other, why)) GTEST_SKIP() << why;
    CollectBesideARacer(root_, folder_, other);
    DropOtherFileSystem(other);
}
