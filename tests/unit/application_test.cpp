// The application file: its eighteen lines byte for byte, and what a stop leaves in it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "os/os_test_helper.h"
#include "files/disk_test_helper.h"
#include "form/application.h"
#include "form/form.h"
#include "form/form_test_helper.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/child.h"
#include "support/files.h"
#include "unit/application_sample.h"

namespace {

template <int N>
void Set(files::ShortString<N>& field, const std::string& text) {
    field.Length = static_cast<uint8_t>(text.size());
    memcpy(field.Chars, text.data(), text.size());
}

class ApplicationFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::MakeTempFolder("quivet-app-");
        ASSERT_EQ(0, chdir(dir_.c_str()));
        run::ResetForTests();
        os::ResetCalls();
        files::ResetDiskForTests();
        form::ResetForm();
    }
    void TearDown() override {
        ASSERT_EQ(0, chdir("/"));
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string dir_;
};

void FillRecord() {
    form::ApplicantRecord& a = form::Applicant;
    Set(a.Handle, "Wex");
    Set(a.FullName, " John Smith ");
    Set(a.City, "Ann Arbor");
    Set(a.State, "MI");
    Set(a.Country, "USA");
    a.ZipCode = -2134;
    Set(a.Phone, "555-0100");
    Set(a.Reference1, "Sys One");
    Set(a.Reference2, "");
    Set(a.Reference3, "Sys Three");
    Set(a.Board1, "The Board");
    Set(a.Board2, "B2");
    Set(a.Board3, "B3");
    a.SystemMegs = 40000;  // kept whole
    a.PhoneLines = 0;
    a.ModemSpeeds = 33600;
    a.MbWeek = INT32_MIN;
    a.HrsDay = 24;
}

constexpr const char* Expected = unit::SampleApplicationFile;

TEST_F(ApplicationFile, HoldsTheEighteenLines) {
    FillRecord();
    form::OpenApplicationFile(form::Applicant.Handle);
    form::WriteApplication(form::Applicant);
    form::CloseApplicationFile();
    EXPECT_EQ(0, run::IoStatus());
    EXPECT_EQ(Expected, support::ReadFile("Wex"));
}

TEST_F(ApplicationFile, EmptyAnswersGiveTheSmallestFile) {
    Set(form::Applicant.Handle, "empty");
    form::OpenApplicationFile(form::Applicant.Handle);
    Set(form::Applicant.Handle, "");
    form::WriteApplication(form::Applicant);
    form::CloseApplicationFile();
    EXPECT_EQ(226u, support::ReadFile("empty").size());
}

// Every text at its capacity and every number at its longest: each text is written whole on its
// own line, and the file has its largest size.
TEST_F(ApplicationFile, FullAnswersGiveTheLargestFile) {
    const std::string name(35, 'n'), handle(35, 'h'), city(35, 'c'), state(20, 's');
    const std::string country(35, 'o'), phone(13, 'p');
    const std::string ref1(45, '1'), ref2(45, '2'), ref3(45, '3');
    const std::string board1(45, 'x'), board2(45, 'y'), board3(45, 'z');
    form::ApplicantRecord& a = form::Applicant;
    Set(a.Handle, handle);
    Set(a.FullName, name);
    Set(a.City, city);
    Set(a.State, state);
    Set(a.Country, country);
    a.ZipCode = INT32_MIN;
    Set(a.Phone, phone);
    Set(a.Reference1, ref1);
    Set(a.Reference2, ref2);
    Set(a.Reference3, ref3);
    Set(a.Board1, board1);
    Set(a.Board2, board2);
    Set(a.Board3, board3);
    a.SystemMegs = a.PhoneLines = a.ModemSpeeds = a.MbWeek = a.HrsDay = -32768;
    form::OpenApplicationFile(a.Handle);
    form::WriteApplication(a);
    form::CloseApplicationFile();
    EXPECT_EQ(0, run::IoStatus());

    const std::pair<const char*, std::string> lines[] = {
        {"Name: ", name},
        {"Handle: ", handle},
        {"City: ", city},
        {"State: ", state},
        {"Country: ", country},
        {"ZipCode: ", "-2147483648"},
        {"Phone #: ", phone},
        {"Reference #1: ", ref1},
        {"Reference #2: ", ref2},
        {"Reference #3: ", ref3},
        {"Board #1: ", board1},
        {"Board #2: ", board2},
        {"Board #3; ", board3},
        {"System Megs: ", "-32768"},
        {"Phone Lines: ", "-32768"},
        {"Modem Speeds: ", "-32768"},
        {"Mb/Week: ", "-32768"},
        {"Hrs/Day: ", "-32768"},
    };
    std::string expected;
    for (const auto& [label, value] : lines) expected += label + value + "\r\n";
    const std::string file = support::ReadFile(handle);
    EXPECT_EQ(704u, file.size());
    EXPECT_EQ(expected, file);
}

// A stop after WriteApplication (Ctrl-Break during the credits) used to leave the file cut at a
// 128-byte boundary; the stop's write-out keeps all eighteen lines.
TEST_F(ApplicationFile, StopWritesOutWhatTheFormPutIn) {
    // The report goes to the pipe: it is not what is looked at here.
    support::ChildResult r = support::RunInChild([] {
        run::StartRun();
        run::SetActions({.WriteOutFiles = form::WriteOutApplication});
        FillRecord();
        form::OpenApplicationFile(form::Applicant.Handle);
        form::WriteApplication(form::Applicant);
        run::StopRun(255);
    });
    ASSERT_TRUE(r.Exited);
    EXPECT_EQ(255, r.Status);
    EXPECT_EQ(Expected, support::ReadFile("Wex"));
}

// Before WriteApplication nothing was put in: the file stays empty.
TEST_F(ApplicationFile, StopBeforeWritingLeavesItEmpty) {
    support::ChildResult r = support::RunInChild([] {
        run::StartRun();
        run::SetActions({.WriteOutFiles = form::WriteOutApplication});
        Set(form::Applicant.Handle, "early");
        form::OpenApplicationFile(form::Applicant.Handle);
        run::SetIoStatus(106);
        run::CheckIo({0, 0x31});
    });
    ASSERT_TRUE(r.Exited);
    EXPECT_EQ(106, r.Status);
    struct stat st {};
    ASSERT_EQ(0, stat("early", &st));
    EXPECT_EQ(0, st.st_size);
}

}  // namespace
