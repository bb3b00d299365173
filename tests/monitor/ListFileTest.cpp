// Reading a list file of the data folder (checks.txt, maintenance.txt,
// status.txt): the lines after its header with their line numbers, and what
// makes it damaged (a header not the list's, a last line cut short).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "monitor/DataFile.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::TempDir;

const std::string HEADER = "// list.txt\n// File version follows on next line.\n11\n\n";

TEST(ListFile, LinesAfterTheHeaderAndWhatMakesTheFileDamaged)
{
    const struct {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
        bool headerValid;
        bool damaged;
    } cases[] = {
        {"whole", HEADER + "a\tb\nc\n", {"a\tb", "c"}, true, false},
        {"only the header", HEADER, {}, true, false},
        // A last line without its line end may be half a line: left out.
        {"last line cut", HEADER + "a\nc", {"a"}, true, true},
        {"another version", "// list.txt\n// File version follows on next line.\n12\n\na\n", {}, false, true},
        {"empty", "", {}, false, true},
    };
    TempDir data;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        data.Write("list.txt", each.content);
        ListFileLines file;
        ASSERT_EQ(ReadListFile(data.File("list.txt"), HEADER, file), ListFileRead::READ);
        EXPECT_EQ(file.lines, each.lines);
        EXPECT_EQ(file.headerValid, each.headerValid);
        EXPECT_EQ(file.damaged, each.damaged);
        if (each.headerValid) {
            EXPECT_EQ(file.firstLineNumber, 5u) << "the first line after the four of the header";
        }
    }

    ListFileLines file;
    EXPECT_EQ(ReadListFile(data.File("missing.txt"), HEADER, file), ListFileRead::MISSING);
    // A FIFO in the list's place is not read (nor waited on).
    ASSERT_EQ(mkfifo(data.File("fifo.txt").c_str(), 0600), 0);
    std::string log = Kelm::Test::CaptureLog(
        [&] { EXPECT_EQ(ReadListFile(data.File("fifo.txt"), HEADER, file), ListFileRead::UNREADABLE); });
    EXPECT_NE(log.find("is not a regular file"), std::string::npos) << log;
}

}  // namespace
}  // namespace Kelm
