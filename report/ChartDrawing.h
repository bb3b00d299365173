// What every chart shares: the chart file names, the font, the fixed colour
// of each poll status, the legend, the state strip, tick marks, time labels,
// and writing the finished image as a PNG file with its image tag. The chart
// items themselves stay short and only arrange these pieces.
//
// Images are libgd palette images (at most 256 colours). A chart keeps one
// ColourCache for its image, so each status colour is allocated once per
// image; the cache goes with the image.
//
// Shared between HTTP workers: the file counter (under its own lock) and the
// font path with libgd's font cache, both set up exactly once.
#pragma once

#include <gd.h>

#include <map>
#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "monitor/MaintenanceWindow.h"
#include "report/StateInterval.h"

namespace Kelm {

// Status code to palette index in one image.
using ColourCache = std::map<int, int>;

// A new palette image with a white background (the first colour allocated),
// or null, logged, when there is no memory for it.
gdImagePtr NewChartImage(int width, int height);

// The data folder + "chart-" + now + "-" + counter + ".png"; the counter
// starts at 0 and counts every name taken, so no two names are alike.
std::string MakeChartFileName();

// The app folder's "ARIAL.TTF"; fixed on the first call.
std::string GetFontPath();

int GetStatusColour(ColourCache& cache, gdImagePtr image, int status);

// Whether the intervals hold status 8 (a failed check's answer).
bool HoldsAnswerFaults(const std::vector<StateInterval>& intervals);

// The eight statuses 0 to 7, each a coloured square and its label, one row
// under the other from top, whether or not they occur in the chart; status
// 8 as a ninth row only withAnswerFaults (charts whose range holds it), so
// charts without it draw as they always have.
void DrawLegend(ColourCache& cache, gdImagePtr image, int top, int left, float pointSize, bool withAnswerFaults);

// One entry of a legend row: a colour (a palette index of the image) and
// what it stands for.
struct LegendEntry {
    int colour;
    std::string label;
};

// The entries side by side from left, each a coloured square and its label,
// their text on the baseline.
void DrawLegendRow(gdImagePtr image, int left, int baseline, const std::vector<LegendEntry>& entries, float pointSize);

// The intervals as filled rectangles over left..right, scaled so that the
// range fills the span.
void DrawTimeBars(gdImagePtr image, ColourCache& cache, int top, int left, int bottom, int right,
                  const Time& rangeStart, const Time& rangeEnd, const std::vector<StateInterval>& intervals);

// The maintenance windows inside the range as a thin band of rows
// top..bottom over left..right, in the band's own colour, scaled like
// DrawTimeBars. Nothing at all (not even the colour) without a span in the
// range, so charts without a window draw as they always have.
void DrawMaintenanceBand(gdImagePtr image, int top, int left, int bottom, int right, const TimeRange& range,
                         const std::vector<TimeSpan>& spans);
// The server's maintenance spans inside the range.
std::vector<TimeSpan> MaintenanceSpans(const std::string& name, int port, const TimeRange& range);

// Vertical marks of the given length below y, every spacing pixels from
// fromX while not past toX; nothing when spacing is below one pixel.
void DrawTicks(gdImagePtr image, int fromX, int toX, int y, float spacing, int length);

// The range's start time beginning at left and its end time ending at right.
void DrawTimeLabels(gdImagePtr image, int left, int right, int baseline, const TimeRange& range, float pointSize);

// A round scale for values from 0 to at least maxValue: the step is 1, 2 or
// 5 times a power of ten giving about five steps, the top a whole number of
// steps (a maxValue of 0 or less counts as 1).
struct ValueAxis {
    double step;
    double top;
};
ValueAxis MakeValueAxis(double maxValue);

// A vertical value scale at x = left over top..bottom: a short mark and a
// label (the value and unit, "50 ms") every step from 0 to the axis's top,
// and a light grid line across to right.
void DrawValueAxis(gdImagePtr image, int left, int right, int top, int bottom, const ValueAxis& axis,
                   const std::string& unit, float pointSize);

// Date marks under a plot of the range from left to right: hours ("06:00")
// for a day or so, days ("Dec 13") for weeks, months ("Jan") for a year,
// at most one label per 70 pixels, on local time.
void DrawDateAxis(gdImagePtr image, int left, int right, int y, const TimeRange& range, float pointSize);

// Writes the image into a new chart file, destroys it and appends the image
// tag. When the file cannot be made, no PNG is written but the tag still is.
void WriteChart(gdImagePtr image, std::string& out);

// Called after each chart file written, on the drawing thread (the daemon
// keeps the number of chart files in bounds with it). Set once at start-up,
// before any chart is drawn; null for none.
using ChartWrittenHook = void (*)();
void SetChartWrittenHook(ChartWrittenHook hook);

}  // namespace Kelm
