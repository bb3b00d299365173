// The maintenance band of the charts: drawn in its blue over the columns a
// window covers, and nothing at all (not a pixel, not a palette entry) when
// no window falls in the range, so such charts draw as before.
#include <gtest/gtest.h>

#include "report/ChartDrawing.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

constexpr uint32_t BASE = 1765000800;
const Kelm::Test::Rgb BAND_BLUE = {0, 114, 178};

class MaintenanceBand : public testing::Test {
protected:
    Kelm::Test::ReportFolders m_folders;
};

TEST_F(MaintenanceBand, CoversTheWindowsColumnsOnly)
{
    gdImagePtr image = NewChartImage(560, 150);
    ASSERT_NE(image, nullptr);
    const TimeRange range(Time(BASE), Time(BASE + 86400));
    // The second half of the day, and a window long before the range.
    DrawMaintenanceBand(image, 0, 0, 3, 359, range, {{BASE - 90000, BASE - 86400}, {BASE + 43200, BASE + 90000}});
    std::string html;
    WriteChart(image, html);
    Kelm::Test::Png png(Kelm::Test::ImageSources(html).at(0));
    ASSERT_TRUE(png.IsLoaded());
    const std::vector<int> blue = png.ColumnsOf(0, BAND_BLUE);
    ASSERT_FALSE(blue.empty());
    EXPECT_EQ(blue.front(), 180);
    EXPECT_EQ(blue.back(), 359);
    EXPECT_EQ(png.ColumnsOf(3, BAND_BLUE).size(), blue.size());
    EXPECT_TRUE(png.ColumnsOf(4, BAND_BLUE).empty()) << "a thin band";
}

TEST_F(MaintenanceBand, NoWindowInTheRangeLeavesTheImageAsItWas)
{
    gdImagePtr image = NewChartImage(560, 150);
    ASSERT_NE(image, nullptr);
    const int colours = gdImageColorsTotal(image);
    const TimeRange range(Time(BASE), Time(BASE + 86400));
    DrawMaintenanceBand(image, 0, 0, 3, 359, range, {});
    DrawMaintenanceBand(image, 0, 0, 3, 359, range, {{BASE - 100, BASE}, {BASE + 86400, BASE + 90000}});
    EXPECT_EQ(gdImageColorsTotal(image), colours);
    gdImageDestroy(image);
}

}  // namespace
}  // namespace Kelm
