// See ChartDrawing.h.
#include "report/ChartDrawing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "foundation/HtmlEscape.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"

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
    {255, 140, 0},    // 8 the answer failed the check
};

// The rows every legend shows; status 8 follows only in charts that hold it.
constexpr int LEGEND_ROWS = 8;
constexpr int STATUS_COLOUR_COUNT = sizeof STATUS_COLOURS / sizeof STATUS_COLOURS[0];

// A pixel position from a float: truncated toward zero like a C cast, but
// kept inside a range libgd clips anyway, so a far-off or undefined value
// never reaches an undefined conversion.
int ToPixel(float value)
{
    // NaN compares false with both bounds, so it needs its own test; without it the cast would be
    // undefined. For example 3.7 gives 3, -3.7 gives -3 and 2e9 gives 1000000.
    if (std::isnan(value)) return 0;
    if (value > 1.0e6f) return 1000000;
    if (value < -1.0e6f) return -1000000;
    return static_cast<int>(value);
}

// A new palette entry on each call; every helper below asks for its own black once per call.
int AllocateBlack(gdImagePtr image)
{
    return gdImageColorAllocate(image, 0, 0, 0);
}

// The bounding box libgd fills in goes unused; the text's baseline starts at x, y, unrotated, in
// the font of GetFontPath.
void DrawText(gdImagePtr image, int colour, float pointSize, int x, int y, const std::string& text)
{
    int box[8];
    gdImageStringFT(image, box, colour, GetFontPath().c_str(), pointSize, 0.0, x, y, text.c_str());
}

}  // namespace

std::string MakeChartFileName()
{
    // Static locals, so one counter and one lock serve every worker thread; the lock keeps two
    // charts made in the same second from taking the same number.
    static std::mutex s_mutex;
    static int s_counter = 0;  // guarded by s_mutex
    std::lock_guard<std::mutex> locker(s_mutex);
    // The counter is read before it is raised, so the first name a process takes ends in "-0.png".
    std::string name = GetDataFolder() + "chart-" + ToString(Time().GetSeconds()) + "-" + ToString(s_counter) + ".png";
    ++s_counter;
    return name;
}

std::string GetFontPath()
{
    // Made once, with libgd's font cache, before any worker draws text:
    // libgd asks for the cache to be set up ahead of concurrent use.
    static const std::string s_fontPath = [] {
        // C++ runs a function-local static's initialiser once, even when several threads make the
        // first call together, so the cache setup is never repeated.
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
    // Looking in the cache first means a status takes one palette entry per image, however many
    // intervals or slices use it.
    auto found = cache.find(status);
    if (found != cache.end()) return found->second;
    // Codes below 0 or from 9 up get black, the same as status 6, but each such code still takes
    // its own cache slot and palette entry.
    Rgb rgb = status >= 0 && status < STATUS_COLOUR_COUNT ? STATUS_COLOURS[status] : Rgb{0, 0, 0};
    int colour = gdImageColorAllocate(image, rgb.red, rgb.green, rgb.blue);
    cache.emplace(status, colour);
    return colour;
}

bool HoldsAnswerFaults(const std::vector<StateInterval>& intervals)
{
    for (const StateInterval& interval : intervals) {
        if (interval.status == PollSample::KELM_ANSWER_FAULT) return true;
    }
    return false;
}

void DrawLegend(ColourCache& cache, gdImagePtr image, int top, int left, float pointSize, bool withAnswerFaults)
{
    const int black = AllocateBlack(image);
    // Sizes scale with the point size: at 10 points the square is 12 pixels, the gap 5 and the
    // baseline 15 below the row's top, so rows lie 17 pixels apart.
    const int box = static_cast<int>(pointSize * 1.2f);
    const int gap = static_cast<int>(pointSize * 0.5f);
    const int baseline = static_cast<int>(pointSize * 1.5f);
    int y = top;
    const int rows = withAnswerFaults ? LEGEND_ROWS + 1 : LEGEND_ROWS;
    for (int status = 0; status < rows; ++status) {
        // The row index is the status, so each square comes from the same cache as the chart's
        // bars and matches them.
        gdImageFilledRectangle(image, left, y + gap, left + box, y + gap + box, GetStatusColour(cache, image, status));
        DrawText(image, black, pointSize, left + box + gap, y + baseline, GetStatusLabel(status));
        y += gap + box;
    }
}

void DrawLegendRow(gdImagePtr image, int left, int baseline, const std::vector<LegendEntry>& entries, float pointSize)
{
    const int black = AllocateBlack(image);
    const int box = static_cast<int>(pointSize * 1.2f);
    const int gap = static_cast<int>(pointSize * 0.6f);
    int x = left;
    for (const LegendEntry& entry : entries) {
        gdImageFilledRectangle(image, x, baseline - box, x + box, baseline, entry.colour);
        int bounds[8];
        gdImageStringFT(image, bounds, black, GetFontPath().c_str(), pointSize, 0.0, x + box + gap, baseline,
                        entry.label.c_str());
        // The text's right edge, or an estimate when the font is missing.
        const int right = bounds[2] > x ? bounds[2] : x + box + gap + static_cast<int>(entry.label.size() * pointSize);
        // The next entry starts three gaps past this label's right edge: at 7.5 points the gap is
        // 4 pixels, so 12.
        x = right + 3 * gap;
    }
}

void DrawTimeBars(gdImagePtr image, ColourCache& cache, int top, int left, int bottom, int right,
                  const Time& rangeStart, const Time& rangeEnd, const std::vector<StateInterval>& intervals)
{
    const TimePeriod duration = TimeRange(rangeStart, rangeEnd).GetDuration();
    const float width = static_cast<float>(right - left);
    const float secs = static_cast<float>(duration.GetSeconds());
    // Pixels per second: a 480-pixel strip over a day (86400 s) gives one pixel per 180 seconds.
    const float pps = width / secs;
    LogDetail("sec: " + ToString(pps) + " width: " + ToString(width) + " period " + duration.GetText() + "\n");
    // A range of no length has no scale: the strip stays empty.
    if (duration.GetSeconds() == 0) return;

    for (const StateInterval& interval : intervals) {
        const Time start = interval.range.GetStart();
        const Time end = interval.range.GetEnd();
        // Intervals ending before the range are skipped; the first one starting after it ends the
        // loop, so later entries of the list are not drawn either.
        if (end < rangeStart) continue;
        if (start > rangeEnd) {
            LogDetail("Sample is after time series - finishing.\n");
            return;
        }
        const float fromStart = static_cast<float>(start.GetSeconds() - rangeStart.GetSeconds());
        const float toEnd = static_cast<float>(end.GetSeconds() - rangeStart.GetSeconds());
        // Adding 0.5 before truncating rounds to the nearest column: on the day strip with left 0,
        // an interval starting 21600 s in lands at 120.0 + 0.5, so column 120.
        const int x1 = ToPixel(pps * fromStart + static_cast<float>(left) + 0.5f);
        const int x2 = ToPixel(pps * toEnd + static_cast<float>(left) + 0.5f);
        gdImageFilledRectangle(image, x1, top, x2, bottom, GetStatusColour(cache, image, interval.status));
    }
}

void DrawTicks(gdImagePtr image, int fromX, int toX, int y, float spacing, int length)
{
    // Also refuses an undefined spacing.
    if (!(spacing >= 1.0f)) {
        LogDetail("TICKS: tick distance too small.\n");
        return;
    }
    const int black = AllocateBlack(image);
    // The position accumulates as a float and is rounded per mark, so a spacing of 4.8 from 0
    // gives 0, 5, 10, 14, 19 without drifting.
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
    // With a null image libgd only measures: box gets the text's corners, and box[2] - box[0] is
    // its width, used to end the text exactly at right.
    gdImageStringFT(nullptr, box, black, GetFontPath().c_str(), pointSize, 0.0, 0, 0, endText.c_str());
    DrawText(image, black, pointSize, right - (box[2] - box[0]), baseline, endText);
}

ValueAxis MakeValueAxis(double maxValue)
{
    // A negated comparison, so NaN is replaced by 1 as well.
    if (!(maxValue > 0.0)) maxValue = 1.0;
    const double wanted = maxValue / 5.0;
    // Example: maxValue 230 gives wanted 46 and magnitude 10; 10 and 20 fall short, 50 does not,
    // so step 50 and top ceil(4.6) × 50 = 250.
    const double magnitude = std::pow(10.0, std::floor(std::log10(wanted)));
    // The fallback when 1, 2 and 5 all fall short: maxValue 47.5 gives wanted 9.5, magnitude 1 and
    // step 10.
    double step = 10.0 * magnitude;
    for (double multiple : {1.0, 2.0, 5.0}) {
        if (multiple * magnitude >= wanted) {
            step = multiple * magnitude;
            break;
        }
    }
    // The 1e-9 keeps a maxValue that is already a whole number of steps, such as 250, from being
    // pushed one step higher by a rounding error.
    return ValueAxis{step, std::ceil(maxValue / step - 1e-9) * step};
}

void DrawValueAxis(gdImagePtr image, int left, int right, int top, int bottom, const ValueAxis& axis,
                   const std::string& unit, float pointSize)
{
    const int black = AllocateBlack(image);
    const int grid = gdImageColorAllocate(image, 235, 235, 235);
    gdImageLine(image, left, top, left, bottom, black);
    // top is a whole number of steps, so the rounded quotient counts the intervals: 250 over 50
    // gives 5, and marks at 0 to 250.
    const int steps = static_cast<int>(std::lround(axis.top / axis.step));
    for (int i = 0; i <= steps; ++i) {
        // Rows are spread evenly and rounded: for top 10, bottom 159 and 5 steps, i = 1 lands at
        // 159 - round(29.8) = 129.
        const int y = bottom - static_cast<int>(std::lround(static_cast<double>(bottom - top) * i / steps));
        // The value 0 sits on the plot's bottom edge and gets no grid line.
        if (i > 0) gdImageLine(image, left + 1, y, right, y, grid);
        gdImageLine(image, left - 4, y, left, y, black);
        char text[32];
        std::snprintf(text, sizeof text, "%g %s", axis.step * i, unit.c_str());
        int box[8] = {};
        gdImageStringFT(nullptr, box, black, GetFontPath().c_str(), pointSize, 0.0, 0, 0, text);
        // Labels end 6 pixels left of the axis; box[1] - box[5] is the text's height, so adding
        // half of it to y centres the label on its mark.
        DrawText(image, black, pointSize, left - 6 - (box[2] - box[0]), y + (box[1] - box[5]) / 2, text);
    }
}

void DrawDateAxis(gdImagePtr image, int left, int right, int y, const TimeRange& range, float pointSize)
{
    struct DateStep {
        int hours;   // hours between marks, or 0 for ...
        int days;    // ... days between marks, or 0 for ...
        int months;  // ... months between marks
        const char* format;
    };
    static constexpr DateStep STEPS[] = {
        {1, 0, 0, "%H:%M"}, {3, 0, 0, "%H:%M"}, {6, 0, 0, "%H:%M"}, {12, 0, 0, "%H:%M"},
        {0, 1, 0, "%b %d"}, {0, 2, 0, "%b %d"}, {0, 7, 0, "%b %d"}, {0, 14, 0, "%b %d"},
        {0, 0, 1, "%b"},    {0, 0, 3, "%b"},    {0, 0, 12, "%Y"},
    };
    constexpr double MIN_LABEL_PIXELS = 70.0;
    const int black = AllocateBlack(image);
    const double start = range.GetStart().GetSeconds();
    const double seconds = static_cast<double>(range.GetDuration().GetSeconds());
    gdImageLine(image, left, y, right, y, black);
    if (seconds <= 0.0) return;
    const double pps = (right - left) / seconds;

    // The coarsest step stands when even yearly marks would be closer than 70 pixels.
    const DateStep* step = &STEPS[std::size(STEPS) - 1];
    for (const DateStep& each : STEPS) {
        // Months count as 30.4 days only for spacing. Example: 480 pixels over a day make 1 h 20
        // pixels and 3 h 60, both short, so 6-hour marks (120 pixels) win.
        const double length = each.hours * 3600.0 + each.days * 86400.0 + each.months * 30.4 * 86400.0;
        if (length * pps >= MIN_LABEL_PIXELS) {
            step = &each;
            break;
        }
    }

    // The first mark: the start's local hour, day or month, then forward
    // through the calendar (mktime settles overflowing fields and DST).
    const time_t first = static_cast<time_t>(range.GetStart().GetSeconds());
    tm mark{};
    localtime_r(&first, &mark);
    mark.tm_min = 0;
    mark.tm_sec = 0;
    mark.tm_isdst = -1;
    if (step->hours > 0) {
        // Rounds down to a multiple of the step: a 14:37 start with 6-hour marks gives 12:00,
        // before the start, which the loop skips; the first drawn mark is 18:00.
        mark.tm_hour -= mark.tm_hour % step->hours;
    } else {
        mark.tm_hour = 0;
        if (step->months > 0) {
            mark.tm_mday = 1;
            // Month steps also go back to the 1st and to a multiple of the step in the year: May
            // with 3-month marks gives April.
            mark.tm_mon -= mark.tm_mon % step->months;
        }
    }
    // At most 1000 marks; a mark past the range's end stops the loop sooner, and a mktime failure
    // (-1) only skips that mark.
    for (int guard = 0; guard < 1000; ++guard) {
        tm copy = mark;
        // mktime normalises a copy, so mark keeps counting raw steps (tm_hour 30 becomes the next
        // day's 06:00 only in the copy), and the label is taken from the copy.
        const time_t at = mktime(&copy);
        if (at != static_cast<time_t>(-1) && static_cast<double>(at) >= start) {
            if (static_cast<double>(at) > start + seconds) break;
            const int x = left + static_cast<int>(std::lround((static_cast<double>(at) - start) * pps));
            gdImageLine(image, x, y, x, y + 4, black);
            char text[32];
            std::strftime(text, sizeof text, step->format, &copy);
            int box[8] = {};
            gdImageStringFT(nullptr, box, black, GetFontPath().c_str(), pointSize, 0.0, 0, 0, text);
            const int width = box[2] - box[0];
            // Clamped so a mark near either edge keeps its whole label inside the image rather
            // than centred on the mark.
            const int textLeft = std::clamp(x - width / 2, 0, gdImageSX(image) - width - 1);
            DrawText(image, black, pointSize, textLeft, y + 6 + (box[1] - box[5]), text);
        }
        // Each STEPS entry has exactly one non-zero field, so this advances by exactly one step.
        mark.tm_hour += step->hours;
        mark.tm_mday += step->days;
        mark.tm_mon += step->months;
        mark.tm_isdst = -1;
    }
}

namespace {
// An atomic function pointer: the hook stored at start-up is read without a lock by every drawing
// thread, the release store pairing with the acquire loads.
std::atomic<ChartWrittenHook> s_chartWritten{nullptr};
}  // namespace

void SetChartWrittenHook(ChartWrittenHook hook)
{
    s_chartWritten.store(hook, std::memory_order_release);
}

void WriteChart(gdImagePtr image, std::string& out)
{
    const std::string name = MakeChartFileName();
    // The "e" in the mode (a glibc extension) opens the file close-on-exec, so processes started
    // later don't inherit it.
    FILE* file = std::fopen(name.c_str(), "wbe");
    if (file == nullptr) {
        Log("Cannot create chart file " + name + ": " + std::strerror(errno) + "\n");
    } else {
        gdImagePng(image, file);
        if (std::fclose(file) != 0) Log("Cannot write chart file " + name + ": " + std::strerror(errno) + "\n");
        // The hook runs whenever the file was opened, even when closing reported an error.
        if (ChartWrittenHook hook = s_chartWritten.load(std::memory_order_acquire)) hook();
    }
    // Destroyed in every case, so the caller must not use the image after this call.
    gdImageDestroy(image);
    // The data folder may come from the environment: escaped like any
    // outside text, an ordinary folder name stays as it is.
    out += "<img src=\"";
    out += HtmlEscape(name);
    out += "\">";
}

void DrawMaintenanceBand(gdImagePtr image, int top, int left, int bottom, int right, const TimeRange& range,
                         const std::vector<TimeSpan>& spans)
{
    const int64_t start = range.GetStart().GetSeconds();
    const int64_t end = range.GetEnd().GetSeconds();
    // An empty or reversed range has no scale, and right < left leaves no columns: nothing is
    // drawn.
    if (end <= start || right < left) return;
    int colour = -1;
    // Columns are counted inclusively: 480 columns over a day give one pixel per 180 seconds.
    const double perSecond = static_cast<double>(right - left + 1) / static_cast<double>(end - start);
    for (const TimeSpan& span : spans) {
        const int64_t from = std::max(span.start, start);
        const int64_t to = std::min(span.end, end);
        if (to <= from) continue;
        // The band's blue stays apart from every status colour.
        if (colour < 0) colour = gdImageColorAllocate(image, 0, 114, 178);
        const int x1 = left + static_cast<int>(static_cast<double>(from - start) * perSecond);
        // The end column stops one short of the next second's column but never before x1, so a
        // 60-second window (a third of a pixel on a day's strip) still shows as one column.
        const int x2 = std::max(x1, left + static_cast<int>(static_cast<double>(to - start) * perSecond) - 1);
        gdImageFilledRectangle(image, x1, top, std::min(x2, right), bottom, colour);
    }
}

std::vector<TimeSpan> MaintenanceSpans(const std::string& name, int port, const TimeRange& range)
{
    return Singleton<MaintenanceStore>::Instance()->Spans(name, port, range.GetStart().GetSeconds(),
                                                          range.GetEnd().GetSeconds());
}

}  // namespace Kelm
