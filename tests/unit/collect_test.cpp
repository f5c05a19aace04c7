// What quivet-collect takes for a finished application, and its copy for reading. The
// applications here are the tests' own (support/application.h); the tool reads its labels from
// the form's table.
#include "collect/collect.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/application.h"
#include "support/cp437.h"
#include "support/utf8.h"

namespace {

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

// The sample applicant's file with the handle `handle`, and `fullName` (blanks kept around it) on
// its first line.
std::string Application(const std::string& handle, const std::string& fullName = " John Smith ") {
    support::Application a = support::SampleApplication();
    a.Handle = handle;
    a.FullName = fullName;
    return support::ApplicationFile(a);
}

bool Complete(const std::string& bytes, const char* name) {
    return collect::IsCompleteApplication(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          static_cast<int>(bytes.size()), name);
}

TEST(FinishedApplication, IsExactlyTheFormsEighteenLinesNamingItsFile) {
    const std::string wex = Application("Wex");
    struct Case {
        const char* What;
        std::string Bytes;
        const char* Name;
        bool Complete;
    };
    const Case cases[] = {
        {"complete", wex, "Wex", true},
        {"another file's", wex, "Wexx", false},
        {"in a sub-folder", Application("sub/Wex"), "Wex", true},
        {"by a way through the folders", Application("./a//../Wex"), "Wex", true},
        {"a code page 437 letter, named by its glyph", Application("J\x94rg"), "J\xc3\xb6rg", true},
        {"a code page 437 letter, named by its byte", Application("J\x94rg"), "J\x94rg", false},
        {"0x7F, the house", Application("a\x7f"), "a\xe2\x8c\x82", true},
        {"a handle ending in a slash", Application("sub/"), "sub", false},
        {"code page 437 letters in the answers",
         Application("Ace",
                     "J\x94rg \x99"
                     "d\xe1"),
         "Ace", true},
        {"empty", "", "Wex", false},
        {"LF endings", Replaced(Replaced(wex, "Wex\r\n", "Wex\n"), "Day: 6\r\n", "Day: 6\n"), "Wex",
         false},
        {"a bare LF in an answer", Replaced(wex, "London", "Lon\ndon"), "Wex", false},
        {"a bare CR in an answer", Replaced(wex, "London", "Lon\rdon"), "Wex", false},
        {"a nineteenth line", wex + "Hrs/Day: 24\r\n", "Wex", false},
        {"bytes after the last line", wex + "x", "Wex", false},
        {"a byte before the first line", " " + wex, "Wex", false},
        {"the third board's label with a colon", Replaced(wex, "Board #3; ", "Board #3: "), "Wex",
         false},
        {"the first two lines swapped",
         Replaced(wex, "Name:  John Smith \r\nHandle: Wex\r\n",
                  "Handle: Wex\r\nName:  John Smith \r\n"),
         "Wex", false},
        {"a number line's label missing", Replaced(wex, "Mb/Week: ", ""), "Wex", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Complete(c.Bytes, c.Name), c.Complete) << c.What;
}

// A run stopped anywhere in its writes (a full disk, a file size limit) leaves a start of the
// application: none of them is taken.
TEST(FinishedApplication, NoStartOfOneIsTaken) {
    const std::string wex = Application("Wex");
    for (size_t n = 0; n < wex.size(); ++n)
        EXPECT_FALSE(Complete(wex.substr(0, n), "Wex")) << n << " bytes";
}

// The longest answers the form keeps, and the longest numbers, fit well within the capacity.
TEST(FinishedApplication, TheLongestAnswersFit) {
    // Every text at its capacity (ApplicationFile cuts each to it), every number at its longest.
    const std::string block(45, '\xdb');
    support::Application a;
    for (std::string* text : {&a.Handle, &a.FullName, &a.City, &a.State, &a.Country, &a.Phone,
                              &a.Reference1, &a.Reference2, &a.Reference3, &a.Board1, &a.Board2,
                              &a.Board3})
        *text = block;
    for (long long* number :
         {&a.ZipCode, &a.SystemMegs, &a.PhoneLines, &a.ModemSpeeds, &a.MbWeek, &a.HrsDay})
        *number = INT32_MIN;
    const std::string longest = support::ApplicationFile(a);
    ASSERT_LT(longest.size(), static_cast<size_t>(collect::ApplicationCapacity));
    std::string name;
    for (int i = 0; i < 35; ++i) name += "\xe2\x96\x88";  // the glyph of 0xDB, the full block
    ASSERT_LT(name.size(), static_cast<size_t>(collect::PathCapacity));
    EXPECT_TRUE(Complete(longest, name.c_str()));
}

std::string Readable(const std::string& bytes) {
    std::vector<char> out(collect::ReadableCapacity);
    int n = collect::ToReadable(reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int>(bytes.size()), out.data());
    return std::string(out.data(), static_cast<size_t>(n));
}

// Each byte as the glyph a PC shows for it, each CR LF one LF.
TEST(CopyForReading, IsEveryGlyphInUtf8WithLfEndings) {
    std::string every, expected;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
        expected += support::Utf8(support::Cp437(static_cast<unsigned char>(b)));
    }
    EXPECT_EQ(Readable(every), expected) << "a lone CR and a lone LF are glyphs too";
    EXPECT_EQ(Readable("Name: J\x94rg\r\nHandle: \x99\x7f\r\n"),
              "Name: J\xc3\xb6rg\nHandle: \xc3\x96\xe2\x8c\x82\n");
    EXPECT_EQ(Readable("\r\n\r\n\r\r\n"), "\n\n\xe2\x99\xaa\n");
}

}  // namespace
