// The Debian package as a sysop's machine gets it: unpacked into a root of its own, its program
// runs a whole application with the advert the package ships among its examples, and its
// collector moves that application into an archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pty/harness.h"
#include "support/child.h"
#include "support/files.h"

namespace {

using pty::Application;
using pty::Exit;

TEST(Package, UnpackedProgramCompletesARunThatItsCollectorMoves) {
    const std::string dpkgDeb = support::FindTool("dpkg-deb");
    if (dpkgDeb.empty()) GTEST_SKIP() << "dpkg-deb is not installed (Debian package dpkg)";
    // The PackageBuilds test makes it, and skips when cpack is missing.
    if (access(QUIVET_DEB, R_OK) != 0) GTEST_SKIP() << "no package at " << QUIVET_DEB;

    const std::string root = support::MakeTempFolder("quivet-deb-");
    support::ChildResult x = support::RunInChild([&] {
        execl(dpkgDeb.c_str(), dpkgDeb.c_str(), "-x", QUIVET_DEB, root.c_str(),
              static_cast<char*>(nullptr));
    });
    ASSERT_TRUE(x.Exited && x.Status == 0) << "dpkg-deb -x " << QUIVET_DEB << ": " << x.Out;

    const std::string advert =
        support::ReadFile(root + "/usr/share/doc/quivet/examples/quivet.add");
    EXPECT_EQ(advert, support::ReadFile(QUIVET_SAMPLE_ADVERT));
    auto s = pty::WithAdvert(advert);
    ASSERT_TRUE(s->Start(root + "/usr/bin/quivet"));
    const std::string firstLine = advert.substr(0, advert.find('\r'));
    ASSERT_TRUE(s->WaitText(1, 1, pty::Cp437ToUtf8(firstLine))) << s->Dump();
    ASSERT_TRUE(pty::PassPause(*s));
    Application a = pty::SampleApplication();
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a)));

    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    pty::ExpectCreditsScreen(*s);
    EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
    pty::ExpectTerminalHandedBack(*s);

    const std::string archive = root + "/archive";
    std::filesystem::create_directory(archive);
    const std::string collect = root + "/usr/bin/quivet-collect";
    support::ChildResult c = support::RunInChild([&] {
        execl(collect.c_str(), collect.c_str(), s->WorkDir().c_str(), archive.c_str(),
              static_cast<char*>(nullptr));
    });
    EXPECT_TRUE(c.Exited && c.Status == 0) << c.Out;
    EXPECT_EQ(
        c.Out.rfind("moved " + s->PathOf(a.Handle) + " -> " + archive + "/" + a.Handle + ".", 0),
        0u)
        << c.Out;
    EXPECT_FALSE(s->FileExists(a.Handle));
    EXPECT_EQ(support::FilesIn(archive).size(), 2u);
    std::filesystem::remove_all(root);
}

}  // namespace
