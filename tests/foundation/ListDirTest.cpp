// Folder listings and the name filter the chart cleaner sweeps with.
#include "foundation/ListDir.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/FilterList.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Names = std::vector<std::string>;
using Test::CaptureLog;
using Test::TempDir;

TEST(ListDir, ListsEveryEntryLowerCased)
{
    TempDir dir;
    dir.Write("Chart-1.PNG", "");
    dir.Write("server.txt", "");
    Names names{"before"};
    // An archive is allowed but none is in use, so the folder is read.
    ASSERT_TRUE(ListDir(dir.Path(), names, true)) << "no archive in use: the folder";
    ASSERT_EQ(names.front(), "before") << "appends";
    // Sorted because the order of folder entries depends on the file system.
    std::sort(names.begin(), names.end());
    // Names are lowered, and "." and ".." are listed too.
    EXPECT_EQ(names, (Names{".", "..", "before", "chart-1.png", "server.txt"}));
}

TEST(ListDir, MissingFolderLeavesTheNamesAlone)
{
    Names names{"kept"};
    std::string log = CaptureLog([&] { EXPECT_FALSE(ListDir("/no/such/folder/", names, false)); });
    // A folder that cannot be opened leaves the names as they were and logs the path and the
    // system's error text.
    EXPECT_EQ(names, Names{"kept"});
    EXPECT_EQ(log, "ListDir: opendir of /no/such/folder/ failed: No such file or directory\n");
}

TEST(FilterList, KeepsOrRemovesTheNamesHoldingThePattern)
{
    struct Case {
        Names names;
        bool keep;
        Names expected;
    };
    // "chart" alone lacks the dash, so it does not hold "chart-". A name holds the pattern
    // anywhere in it, as "old-chart-2.png" shows.
    const Names listing{".", "..", "a", "chart-1", "b", "old-chart-2.png", "chart"};
    const Case cases[] = {
        {{"a", "chart-1", "b"}, false, {"a", "b"}},
        {listing, true, {"chart-1", "old-chart-2.png"}},
        {listing, false, {".", "..", "a", "b", "chart"}},
        {{}, true, {}},
    };
    for (const Case& c : cases) {
        Names names = c.names;
        FilterList(names, "chart-", c.keep);
        // keep true retains only the names holding the pattern, false removes them; the others
        // keep their order.
        EXPECT_EQ(names, c.expected) << "keep " << c.keep;
    }
}

}  // namespace
}  // namespace Kelm
