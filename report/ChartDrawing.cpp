// See ChartDrawing.h.
#include "report/ChartDrawing.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/HtmlEscape.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

struct Rgb {
    int red;
    int green;
    int blue;
};

// Indexed by status code; anything else is black.
constexpr Rgb STATUS_COLOURS[] = {
    {0, 255, 0},      // 0 good
    {255, 0, 255},    // 1 unknown cause
    {255, 0, 0},      // 2 server down
    {128, 224, 224},  // 3 no data
    {255, 128, 128},  // 4 bad name
    {0, 0, 255},      // 5 no network
    {0, 0, 0},        // 6 no Internet
    {255, 255, 0},    // 7 bad router
};
constexpr int LEGEND_ROWS = 8;

// A pixel position from a float: truncated toward zero like a C cast, but
// kept inside a range libgd clips anyway, so a far-off or undefined value
// never reaches an undefined conversion.
int ToPixel(float value)
{
    if (std::isnan(value)) return 0;
    if (value > 1.0e6f) return 1000000;
    if (value < -1.0e6f) return -1000000;
    return static_cast<int>(value);
}

int AllocateBlack(gdImagePtr image)
{
    return gdImageColorAllocate(image, 0, 0, 0);
}

void DrawText(gdImagePtr image, int colour, float pointSize, int x, int y, const std::string& text)
{
    int box[8];
    gdImageStringFT(image, box, colour, GetFontPath().c_str(), pointSize, 0.0, x, y, text.c_str());
}

}  // namespace

std::string MakeChartFileName()
{
    static std::mutex s_mutex;
    static int s_counter = 0;  // guarded by s_mutex
    std::lock_guard<std::mutex> locker(s_mutex);
    std::string name = GetDataFolder() + "chart-" + ToString(Time().GetSeconds()) + "-" + ToString(s_counter) + ".png";
    ++s_counter;
    return name;
}

std::string GetFontPath()
{
    // Made once, with libgd's font cache, before any worker draws text:
    // libgd asks for the cache to be set up ahead of concurrent use.
    static const std::string s_fontPath = [] {
        gdFontCacheSetup();
        return GetAppFolder() + "ARIAL.TTF";
    }();
    return s_fontPath;
}

gdImagePtr NewChartImage(int width, int height)
{
    gdImagePtr image = gdImageCreate(width, height);
    if (image == nullptr) {
        Log("Cannot make a chart image of " + ToString(width) + " x " + ToString(height) + " pixels.\n");
        return nullptr;
    }
    gdImageColorAllocate(image, 255, 255, 255);
    return image;
}

int GetStatusColour(ColourCache& cache, gdImagePtr image, int status)
{
    auto found = cache.find(status);
    if (found != cache.end()) return found->second;
    Rgb rgb = status >= 0 && status < LEGEND_ROWS ? STATUS_COLOURS[status] : Rgb{0, 0, 0};
    int colour = gdImageColorAllocate(image, rgb.red, rgb.green, rgb.blue);
    cache.emplace(status, colour);
    return colour;
}

void DrawLegend(ColourCache& cache, gdImagePtr image, int top, int left, float pointSize)
{
    const int black = AllocateBlack(image);
    const int box = static_cast<int>(pointSize * 1.2f);
    const int gap = static_cast<int>(pointSize * 0.5f);
    const int baseline = static_cast<int>(pointSize * 1.5f);
    int y = top;
    for (int status = 0; status < LEGEND_ROWS; ++status) {
        gdImageFilledRectangle(image, left, y + gap, left + box, y + gap + box, GetStatusColour(cache, image, status));
        DrawText(image, black, pointSize, left + box + gap, y + baseline, GetStatusLabel(status));
        y += gap + box;
    }
}

void DrawTimeBars(gdImagePtr image, ColourCache& cache, int top, int left, int bottom, int right,
                  const Time& rangeStart, const Time& rangeEnd, const std::vector<StateInterval>& intervals)
{
    const TimePeriod duration = TimeRange(rangeStart, rangeEnd).GetDuration();
    const float width = static_cast<float>(right - left);
    const float secs = static_cast<float>(duration.GetSeconds());
    const float pps = width / secs;
    Log("sec: " + ToString(pps) + " width: " + ToString(width) + " period " + duration.GetText() + "\n");
    // A range of no length has no scale: the strip stays empty.
    if (duration.GetSeconds() == 0) return;

    for (const StateInterval& interval : intervals) {
        const Time start = interval.range.GetStart();
        const Time end = interval.range.GetEnd();
        if (end < rangeStart) continue;
        if (start > rangeEnd) {
            Log("Sample is after time series - finishing.\n");
            return;
        }
        const float fromStart = static_cast<float>(start.GetSeconds() - rangeStart.GetSeconds());
        const float toEnd = static_cast<float>(end.GetSeconds() - rangeStart.GetSeconds());
        const int x1 = ToPixel(pps * fromStart + static_cast<float>(left) + 0.5f);
        const int x2 = ToPixel(pps * toEnd + static_cast<float>(left) + 0.5f);
        gdImageFilledRectangle(image, x1, top, x2, bottom, GetStatusColour(cache, image, interval.status));
    }
}

void DrawTicks(gdImagePtr image, int fromX, int toX, int y, float spacing, int length)
{
    // Also refuses an undefined spacing.
    if (!(spacing >= 1.0f)) {
        Log("TICKS: tick distance too small.\n");
        return;
    }
    const int black = AllocateBlack(image);
    for (float g = static_cast<float>(fromX); g <= static_cast<float>(toX); g += spacing) {
        const int x = ToPixel(g + 0.5f);
        gdImageLine(image, x, y, x, y + length, black);
    }
}

void DrawTimeLabels(gdImagePtr image, int left, int right, int baseline, const TimeRange& range, float pointSize)
{
    const int black = AllocateBlack(image);
    DrawText(image, black, pointSize, left, baseline, range.GetStart().GetText());

    const std::string endText = range.GetEnd().GetText();
    int box[8] = {};
    gdImageStringFT(nullptr, box, black, GetFontPath().c_str(), pointSize, 0.0, 0, 0, endText.c_str());
    DrawText(image, black, pointSize, right - (box[2] - box[0]), baseline, endText);
}

void WriteChart(gdImagePtr image, std::string& out)
{
    const std::string name = MakeChartFileName();
    FILE* file = std::fopen(name.c_str(), "wbe");
    if (file == nullptr) {
        Log("Cannot create chart file " + name + ": " + std::strerror(errno) + "\n");
    } else {
        gdImagePng(image, file);
        if (std::fclose(file) != 0) Log("Cannot write chart file " + name + ": " + std::strerror(errno) + "\n");
    }
    gdImageDestroy(image);
    // The data folder may come from the environment: escaped like any
    // outside text, an ordinary folder name stays as it is.
    out += "<img src=\"";
    out += HtmlEscape(name);
    out += "\">";
}

}  // namespace Kelm
