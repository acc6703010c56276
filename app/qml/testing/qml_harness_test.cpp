// The strict runner itself: a QML test file that passes exits 0; any
// warning, whether a test logged it or it came while the file loaded (a
// binding loop), exits 3; a warning the test expected does not count; a
// failed test fails the run as such.

#include "app/qml/testing/qml_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

namespace {

constexpr char kHead[] = "import QtQuick\nimport QtTest\nTestCase {\n    name: \"Scratch\"\n";

struct Case {
    const char* name;
    const char* body;  // the TestCase's members
    int exit_code;
};

const Case kCases[] = {
    {"a clean file passes", "    function test_sum() { compare(1 + 1, 2) }\n", 0},
    {"a binding loop while the file loads", "    Item { width: height + 1; height: width + 1 }\n"
                                            "    function test_sum() { compare(1 + 1, 2) }\n",
     3},
    {"a warning while a test runs", "    function test_warns() { console.warn(\"stray\"); compare(1, 1) }\n", 3},
    {"a warning the test names is expected",
     "    function test_warns() { ignoreWarning(\"stray\"); console.warn(\"stray\"); compare(1, 1) }\n", 0},
    {"an error of a document made in a test",
     "    function test_makes() {\n"
     "        var o = Qt.createQmlObject('import QtQuick; Item { width: undefinedName }', this)\n"
     "        verify(o !== null); o.destroy()\n    }\n",
     3},
    {"a failed comparison fails the run as such", "    function test_sum() { compare(1 + 1, 3) }\n", 1},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StrictHarness : public ::testing::TestWithParam<Case> {};

TEST_P(StrictHarness, ExitCode) {
    const Case& c = GetParam();
    libkvel::TempDir dir;
    {
        std::ofstream out(dir.file("tst_scratch.qml"));
        out << kHead << c.body << "}\n";
    }
    tolvenbridge::app::testing::ChildProcess harness;
    ASSERT_TRUE(harness.start({TB_QML_TEST_MAIN, "-input", dir.path()}, {}, dir.file("run.log")));
    const int code = harness.wait(std::chrono::seconds(60));
    EXPECT_EQ(code, c.exit_code) << libkvel::read_text(dir.file("run.log"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictHarness, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) {
                             std::string name;
                             for (const char* p = row.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
