// Report item figures for one server with a year of history at the
// 120-second grid (262,800 samples, the state changing six times a day):
// the summary item (four pies), and over the whole year the time-series
// chart, the pie chart and the data table. Each is rendered 20 times after
// one warm-up render (the samples are then in memory); the median time per
// render and the size of the output are printed.
//
// The timing page too: a year of timings beside the samples (the total
// time wandering between 20 and 70 ms, stepping to 200 ms for the last
// month), its four response-time charts drawn from one reading, and the
// whole page (reading and copying the year out of the store included);
// and the memory a server-year of timings takes in the store.
//
// Targets: summary 15 ms; year-long time series + pie + table together
// 120 ms; the timing page's four charts 150 ms. Runs in temporary app and data folders removed at the end; the
// log lines the items write go to /dev/null.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Locations.h"
#include "monitor/ResponseFigures.h"
#include "monitor/SampleRecord.h"
#include "monitor/TimingStore.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "report/ReportItemPngPieChart.h"
#include "report/ReportItemPngTimeSeriesChart.h"
#include "report/ReportItemSummary.h"
#include "report/ReportItemPngResponseTimeChart.h"
#include "report/ReportItemTable.h"
#include "web/TimingPage.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using namespace Kelm;
using Clock = std::chrono::steady_clock;

constexpr uint32_t INTERVAL = 120;
constexpr uint32_t YEAR_SAMPLES = 365 * 24 * 3600 / INTERVAL;  // 262,800
constexpr int RUNS = 20;
constexpr const char* FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

struct Figure {
    double milliseconds;
    size_t outputBytes;  // HTML, plus the chart files it names
};

// The median of RUNS renders after one warm-up render.
Figure Measure(const std::function<void(std::string&)>& render)
{
    std::string html;
    render(html);
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        html.clear();
        Clock::time_point start = Clock::now();
        render(html);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    size_t bytes = html.size();
    const std::string tag = "<img src=\"";
    for (size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1)) {
        size_t from = at + tag.size();
        std::error_code ignored;
        bytes += std::filesystem::file_size(html.substr(from, html.find('"', from) - from), ignored);
    }
    return {times[times.size() / 2], bytes};
}

}  // namespace

int main()
{
    char appPattern[] = "/tmp/farview-bench-app-XXXXXX";
    char dataPattern[] = "/tmp/farview-bench-data-XXXXXX";
    const std::string app = mkdtemp(appPattern);
    const std::string data = mkdtemp(dataPattern);
    setenv("FARVIEW_APP_DIR", app.c_str(), 1);
    setenv("FARVIEW_DATA_DIR", data.c_str(), 1);
    std::filesystem::copy_file(FONT, app + "/ARIAL.TTF");

    // The year up to now on the grid; down for 6 minutes every 8 hours.
    const uint32_t last = Time().GetSeconds() / INTERVAL * INTERVAL;
    const uint32_t first = last - (YEAR_SAMPLES - 1) * INTERVAL;
    std::string records(YEAR_SAMPLES * SAMPLE_RECORD_SIZE, '\0');
    for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) {
        PollSample sample;
        sample.m_time = Time(first + i * INTERVAL);
        sample.m_status = i % 240 < 3 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        EncodeSample(sample, reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
    }
    FILE* file = std::fopen((data + "/" + ServerData::FileName("alpha", 80)).c_str(), "wb");
    std::fwrite(records.data(), 1, records.size(), file);
    std::fclose(file);
    std::string timingRecords(YEAR_SAMPLES * TIMING_RECORD_SIZE, '\0');
    for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) {
        PollTimings timings;
        timings.m_resolveUs = 300 + i % 7 * 50;
        timings.m_connectUs = 5000 + i % 11 * 400;
        timings.m_totalUs = i < YEAR_SAMPLES - 30 * 720 ? 20000 + (i * 7919) % 50000 : 200000 + i % 13 * 1000;
        EncodeTiming(MakeTimingRecord(Time(first + i * INTERVAL), timings),
                     reinterpret_cast<unsigned char*>(&timingRecords[i * TIMING_RECORD_SIZE]));
    }
    file = std::fopen((data + "/" + TimingStore::FileName("alpha", 80)).c_str(), "wb");
    std::fwrite(timingRecords.data(), 1, timingRecords.size(), file);
    std::fclose(file);

    // The figures go to the real standard output; the log to /dev/null.
    FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);

    SharedPtr<Server> server(new Server("alpha", 80));
    Singleton<ServerManager>::Instance()->AddServer(server);
    const TimeRange year(Time(first), Time(last + INTERVAL));

    Figure summary = Measure([&](std::string& out) { ReportItemSummary().Render(server, year, out); });
    Figure series = Measure([&](std::string& out) { ReportItemPngTimeSeriesChart().Render(server, year, out); });
    Figure pie =
        Measure([&](std::string& out) { ReportItemPngPieChart(300, true, true, 10.0f).Render(server, year, out); });
    Figure table = Measure([&](std::string& out) { ReportItemTable().Render(server, year, out); });

    // The four periods of the timing page, each the tail of one reading.
    SharedPtr<ServerData> store = Singleton<ServerManager>::Instance()->GetServerData(server);
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    store->GetTimedSamples(year, samples, timings);
    const size_t timingBytes = store->GetTimingMemoryBytes();
    Figure charts = Measure([&](std::string& out) {
        for (uint32_t days : {1u, 7u, 30u, 365u}) {
            const TimeRange period(Time(last + INTERVAL - days * 86400), Time(last + INTERVAL));
            const size_t from = samples.size() - std::min<size_t>(samples.size(), days * 86400 / INTERVAL);
            const std::span<const PollSample> part = std::span<const PollSample>(samples).subspan(from);
            const std::span<const PollTimings> partTimings = std::span<const PollTimings>(timings).subspan(from);
            DrawResponseTimeChart(period, part, partTimings, out);
            SummariseResponseTimes(period, part, partTimings);
        }
    });
    Figure page = Measure([&](std::string& out) { out = TimingPage("timing-alpha-80"); });

    std::fprintf(figures, "report items, one server, %u samples over a year (median of %d renders)\n", YEAR_SAMPLES,
                 RUNS);
    std::fprintf(figures, "  %-26s %8s %12s\n", "item", "ms", "bytes");
    std::fprintf(figures, "  %-26s %8.2f %12zu   target 15 ms\n", "summary (four pies)", summary.milliseconds,
                 summary.outputBytes);
    std::fprintf(figures, "  %-26s %8.2f %12zu\n", "time series, year", series.milliseconds, series.outputBytes);
    std::fprintf(figures, "  %-26s %8.2f %12zu\n", "pie chart, year", pie.milliseconds, pie.outputBytes);
    std::fprintf(figures, "  %-26s %8.2f %12zu\n", "data table, year", table.milliseconds, table.outputBytes);
    std::fprintf(figures, "  %-26s %8.2f %12s   target 120 ms\n", "series + pie + table",
                 series.milliseconds + pie.milliseconds + table.milliseconds, "");
    std::fprintf(figures, "  %-26s %8.2f %12zu   target 150 ms\n", "timing page's four charts", charts.milliseconds,
                 charts.outputBytes);
    std::fprintf(figures, "  %-26s %8.2f %12zu\n", "timing page, whole", page.milliseconds, page.outputBytes);
    std::fprintf(figures, "timings of a server-year in memory: %zu bytes (%.1f MB, %zu records of %zu bytes)\n",
                 timingBytes, static_cast<double>(timingBytes) / 1e6, timings.size(), sizeof(TimingRecord));
    std::fclose(figures);

    std::filesystem::remove_all(app);
    std::filesystem::remove_all(data);
    return 0;
}
