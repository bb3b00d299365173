// See ReportTestSupport.h.
#include "tests/report/ReportTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>

#include <gtest/gtest.h>

#include "foundation/Locations.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"

namespace Kelm::Test {

// Indexed by status code, so entry k must be the colour the charts draw for status k; a pixel read
// by Png::At matches an entry only when all three channels are equal.
const Rgb STATUS_RGB[8] = {
    {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {128, 224, 224}, {255, 128, 128}, {0, 0, 255}, {0, 0, 0}, {255, 255, 0},
};

ReportFolders::ReportFolders()
{
    // The overwrite flag of 1 replaces any earlier value; both variables must be set before
    // anything asks for a folder, and the two EXPECTs catch a folder that was already fixed
    // elsewhere.
    setenv("FARVIEW_APP_DIR", app.Path().c_str(), 1);
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    EXPECT_EQ(GetAppFolder(), app.Path()) << "the folders were settled before the test set them";
    EXPECT_EQ(GetDataFolder(), data.Path());
    std::error_code error;
    // The error_code overload reports failure instead of throwing, and with default options an
    // existing ARIAL.TTF also counts as an error.
    std::filesystem::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", app.File("ARIAL.TTF"),
                               error);
    EXPECT_FALSE(error) << "the chart font (fonts-liberation): " << error.message();
}

PollSample Sample(uint32_t time, int status, uint32_t router)
{
    PollSample sample;
    sample.m_time = Time(time);
    sample.m_status = status;
    sample.m_routerAddress = router;
    return sample;
}

std::vector<PollSample> SampleRun(uint32_t from, uint32_t to, uint32_t step, int status)
{
    std::vector<PollSample> samples;
    // The 64-bit counter cannot wrap when `to` lies near the top of uint32_t, e.g. from 0xFFFFFF00
    // to 0xFFFFFFFF; step must be nonzero or the loop never ends.
    for (uint64_t t = from; t < to; t += step) samples.push_back(Sample(static_cast<uint32_t>(t), status));
    return samples;
}

SharedPtr<Server> ListServerWithSamples(const std::string& name, int port, const std::vector<PollSample>& samples)
{
    // One fixed-size record per sample, in the given order; no samples give an empty data file,
    // and the server is still listed.
    std::string records(samples.size() * SAMPLE_RECORD_SIZE, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        EncodeSample(samples[i], reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
    }
    WriteFile(GetDataFolder() + ServerData::FileName(name, port), records);
    SharedPtr<Server> server(new Server(name, port));
    // The server is returned even when listing fails, so the EXPECT is what reports it.
    EXPECT_TRUE(Singleton<ServerManager>::Instance()->AddServer(server));
    return server;
}

std::vector<std::string> ImageSources(const std::string& html)
{
    // Matches only the exact form <img src="..."> with no other attributes, so a tag written any
    // other way is not counted.
    static const std::regex IMAGE("<img src=\"([^\"]*)\">");
    std::vector<std::string> sources;
    for (std::sregex_iterator at(html.begin(), html.end(), IMAGE), end; at != end; ++at) {
        sources.push_back((*at)[1]);
    }
    return sources;
}

std::ostream& operator<<(std::ostream& out, const Rgb& colour)
{
    return out << "rgb(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

Png::Png(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    // On open failure m_image stays null and IsLoaded is false; gdImageCreateFromPng also yields
    // null for data that is not a PNG.
    if (file == nullptr) return;
    m_image = gdImageCreateFromPng(file);
    std::fclose(file);
}

Png::~Png()
{
    if (m_image) gdImageDestroy(m_image);
}

Rgb Png::At(int x, int y) const
{
    // Neither this nor Width checks m_image, so callers must check IsLoaded first.
    int pixel = gdImageGetPixel(m_image, x, y);
    return Rgb{gdImageRed(m_image, pixel), gdImageGreen(m_image, pixel), gdImageBlue(m_image, pixel)};
}

std::vector<int> Png::ColumnsOf(int y, const Rgb& colour, int lastX) const
{
    std::vector<int> columns;
    // A negative lastX means the whole row; otherwise the scan stops at the smaller of lastX and
    // the last column.
    for (int x = 0; x < Width() && (lastX < 0 || x <= lastX); ++x) {
        if (At(x, y) == colour) columns.push_back(x);
    }
    return columns;
}

}  // namespace Kelm::Test
