// Helpers of the report tests: temporary app and data folders (the chart
// font copied into the app folder), servers listed in the registry with a
// history of the test's making, and chart files read back with libgd so a
// test looks at pixels, not just at a file that exists.
#pragma once

#include <gd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/Server.h"
#include "tests/support/TestSupport.h"

namespace Kelm::Test {

// Points FARVIEW_APP_DIR and FARVIEW_DATA_DIR at two temporary folders; the
// folders are settled once per process, so make one before anything asks.
class ReportFolders {
public:
    ReportFolders();
    TempDir app;
    TempDir data;
};

PollSample Sample(uint32_t time, int status, uint32_t router = 0);
// One status every step seconds from `from` while before `to`.
std::vector<PollSample> SampleRun(uint32_t from, uint32_t to, uint32_t step, int status);

// Writes the samples as the server's data file, then lists the server.
SharedPtr<Server> ListServerWithSamples(const std::string& name, int port, const std::vector<PollSample>& samples);

// The src of every <img> tag, in order.
std::vector<std::string> ImageSources(const std::string& html);

struct Rgb {
    int red;
    int green;
    int blue;
    bool operator==(const Rgb& other) const { return red == other.red && green == other.green && blue == other.blue; }
};
std::ostream& operator<<(std::ostream& out, const Rgb& colour);

constexpr Rgb WHITE{255, 255, 255};
constexpr Rgb BLACK{0, 0, 0};
// The colour of each status code, 0 to 7.
extern const Rgb STATUS_RGB[8];

// A PNG file read back; IsLoaded false when it is missing or not a PNG.
class Png {
public:
    explicit Png(const std::string& path);
    ~Png();
    Png(const Png&) = delete;
    Png& operator=(const Png&) = delete;

    bool IsLoaded() const { return m_image != nullptr; }
    int Width() const { return gdImageSX(m_image); }
    int Height() const { return gdImageSY(m_image); }
    Rgb At(int x, int y) const;
    // The x of every column in [0, width) (or up to lastX) whose pixel in
    // row y has the colour.
    std::vector<int> ColumnsOf(int y, const Rgb& colour, int lastX = -1) const;

private:
    gdImagePtr m_image = nullptr;
};

}  // namespace Kelm::Test
