// The application file: its eighteen lines byte for byte, and what a stop leaves in it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/application.h"
#include "support/child.h"
#include "support/files.h"

namespace {

template <int N>
void Set(files::ShortString<N>& field, const std::string& text) {
    field.Length = static_cast<uint8_t>(std::min(text.size(), static_cast<size_t>(N)));
    memcpy(field.Chars, text.data(), field.Length);
}

// Runs each test in a temporary folder of its own, since the application file is opened under the
// handle as a relative name. The applicant record and the run's state are global, so SetUp resets
// them before each test.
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
        // The process leaves the folder before removing it, or its working directory would no
        // longer exist.
        ASSERT_EQ(0, chdir("/"));
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string dir_;
};

// The form's record holding the applicant's answers, field by field.
void FillRecord(const support::Application& from) {
    form::ApplicantRecord& a = form::Applicant;
    for (auto [field, text] : {std::pair{&a.Handle, &from.Handle}, {&a.FullName, &from.FullName},
                               {&a.City, &from.City}, {&a.Country, &from.Country}})
        Set(*field, *text);
    Set(a.State, from.State);
    Set(a.Phone, from.Phone);
    for (auto [field, text] :
         {std::pair{&a.Reference1, &from.Reference1}, {&a.Reference2, &from.Reference2},
          {&a.Reference3, &from.Reference3}, {&a.Board1, &from.Board1}, {&a.Board2, &from.Board2},
          {&a.Board3, &from.Board3}})
        Set(*field, *text);
    for (auto [field, number] :
         {std::pair{&a.ZipCode, from.ZipCode}, {&a.SystemMegs, from.SystemMegs},
          {&a.PhoneLines, from.PhoneLines}, {&a.ModemSpeeds, from.ModemSpeeds},
          {&a.MbWeek, from.MbWeek}, {&a.HrsDay, from.HrsDay}})
        *field = static_cast<int32_t>(number);
}

// The sample applicant with answers at their edges: blanks kept around the name, an empty
// reference, numbers below zero, beyond 16 bits and at the least of 32.
support::Application Wex() {
    support::Application a = support::SampleApplication();
    a.Handle = "Wex";
    a.FullName = " John Smith ";
    a.Reference2 = "";
    a.ZipCode = -2134;
    a.SystemMegs = 40000;
    a.PhoneLines = 0;
    a.MbWeek = INT32_MIN;
    a.HrsDay = 24;
    return a;
}

TEST_F(ApplicationFile, HoldsTheEighteenLines) {
    FillRecord(Wex());
    form::OpenApplicationFile(form::Applicant.Handle);
    form::WriteApplication(form::Applicant);
    form::CloseApplicationFile();
    EXPECT_EQ(0, run::IoStatus());
    EXPECT_EQ(support::ApplicationFile(Wex()), support::ReadFile("Wex"));
}

TEST_F(ApplicationFile, EmptyAnswersGiveTheSmallestFile) {
    Set(form::Applicant.Handle, "empty");
    form::OpenApplicationFile(form::Applicant.Handle);
    // Emptied only after the open, which takes the file's name from it: the handle line is blank
    // while the file is still called "empty".
    Set(form::Applicant.Handle, "");
    form::WriteApplication(form::Applicant);
    form::CloseApplicationFile();
    // 184 bytes of labels, 36 of line endings for eighteen lines, and one "0" for each of the six
    // numbers.
    EXPECT_EQ(226u, support::ReadFile("empty").size());
}

// Every text at its capacity and every number at its longest: each text is written whole on its
// own line, and the file has its largest size.
TEST_F(ApplicationFile, FullAnswersGiveTheLargestFile) {
    support::Application full;
    full.Handle = std::string(35, 'h');
    full.FullName = std::string(35, 'n');
    full.City = std::string(35, 'c');
    full.State = std::string(20, 's');
    full.Country = std::string(35, 'o');
    full.ZipCode = INT32_MIN;
    full.Phone = std::string(13, 'p');
    full.Reference1 = std::string(45, '1');
    full.Reference2 = std::string(45, '2');
    full.Reference3 = std::string(45, '3');
    full.Board1 = std::string(45, 'x');
    full.Board2 = std::string(45, 'y');
    full.Board3 = std::string(45, 'z');
    full.SystemMegs = full.PhoneLines = full.ModemSpeeds = full.MbWeek = full.HrsDay = -32768;
    FillRecord(full);
    form::OpenApplicationFile(form::Applicant.Handle);
    form::WriteApplication(form::Applicant);
    form::CloseApplicationFile();
    EXPECT_EQ(0, run::IoStatus());

    const std::string file = support::ReadFile(full.Handle);
    EXPECT_EQ(704u, file.size());
    EXPECT_EQ(support::ApplicationFile(full), file);
}

// A stop after WriteApplication (Ctrl-Break during the credits) used to leave the file cut at a
// 128-byte boundary; the stop's write-out keeps all eighteen lines.
TEST_F(ApplicationFile, StopWritesOutWhatTheFormPutIn) {
    // The report goes to the pipe: it is not what is looked at here.
    support::ChildResult r = support::RunInChild([] {
        run::StartRun();
        run::SetActions({.WriteOutFiles = form::WriteOutApplication});
        FillRecord(Wex());
        form::OpenApplicationFile(form::Applicant.Handle);
        form::WriteApplication(form::Applicant);
        run::StopRun(255);
    });
    ASSERT_TRUE(r.Exited);
    EXPECT_EQ(255, r.Status);
    EXPECT_EQ(support::ApplicationFile(Wex()), support::ReadFile("Wex"));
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
