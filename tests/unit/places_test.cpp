// The question checks' places: a failure pending when a row's prompt is written stops the run at
// that row's own prompt place, 01rr with rr the row. (A letter at a number row, which fails the
// answer check, is shown on the terminal: tests/pty/places_test.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "form/form.h"
#include "form/form_test_helper.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/child.h"

namespace {

TEST(QuestionPlaces, EveryPromptCheckStopsAtItsRowsPlace) {
    for (int row = 1; row <= form::QuestionCount; ++row) {
        support::ChildResult r = support::RunInChild([row] {
            run::ResetForTests();
            run::StartRun();
            form::ResetForm();
            run::SetIoStatus(101);
            form::AskQuestion(row);
        });
        char report[40];
        snprintf(report, sizeof report, "Runtime error 101 at 0000:01%02d.\r\n", row);
        EXPECT_TRUE(r.Exited) << "row " << row;
        EXPECT_EQ(101, r.Status) << "row " << row;
        EXPECT_EQ(report, r.Out) << "row " << row;
    }
}

}  // namespace
