// See TimingPage.h.
#include "web/TimingPage.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "report/PhaseChart.h"
#include "report/ReportItemPngResponseTimeChart.h"
#include "monitor/ResponseFigures.h"
#include "web/BoardPage.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

struct Period {
    const char* title;
    uint32_t seconds;
};
constexpr Period PERIODS[] = {
    {"Last hour", 3600},
    {"Last 24 hours", 86400},
    {"Last 7 days", 7 * 86400},
    {"Last 30 days", 30 * 86400},
    {"Last 365 days", 365 * 86400},
};

std::string MsText(double milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
    return text;
}

// The first poll with a measured time, or none (0).
uint32_t FirstTimedPoll(std::span<const PollSample> samples, std::span<const PollTimings> timings)
{
    uint32_t first = 0;
    for (size_t i = 0; i < samples.size() && i < timings.size(); ++i) {
        if (timings[i].m_totalUs < 0) continue;
        const uint32_t time = samples[i].m_time.GetSeconds();
        if (first == 0 || time < first) first = time;
    }
    return first;
}

// The page frame with the board's viewport and stylesheet in its head: this
// page fits a phone and follows the browser's dark scheme.
std::string TimingPageHeader()
{
    std::string header = PageHeader(false, true);
    const size_t head = header.find("</head>");
    if (head == std::string::npos) return header;
    return header.insert(head, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                               "<link rel=\"stylesheet\" href=\"" +
                                   std::string(BOARD_STYLESHEET_PATH) + "\">");
}

std::string FiguresTable(const ResponseFigures& figures)
{
    // Failed polls are counted apart: a server down all along is not a
    // server without polls.
    std::string table = "<table BORDER CELLPADDING=2 CELLSPACING=0><tr><td><b>Polls timed</b></td><td><b>Polls failed"
                        "</b></td><td><b>Median</b></td><td><b>95th percentile</b></td><td><b>Maximum</b></td></tr>"
                        "<tr><td>" +
                        std::to_string(figures.timedPolls) + "</td><td>" + std::to_string(figures.failedPolls) + "</td>";
    if (figures.timedPolls == 0) return table + "<td>-</td><td>-</td><td>-</td></tr></table>";
    return table + "<td>" + MsText(figures.medianMs) + "</td><td>" + MsText(figures.p95Ms) + "</td><td>" +
           MsText(figures.maxMs) + "</td></tr></table>";
}

}  // namespace

std::string TimingPage(const std::string& pageName)
{
    PageKey key;
    SharedPtr<Server> server = ParsePageKey(pageName, key) ? FindKeyedServer(key) : nullptr;
    if (!server) return ErrorPage(pageName);

    // Each period ends just after the current second, so a poll of this
    // very second is in it.
    const Time now(Time().GetSeconds() + 1);
    Time yearAgo = now;
    yearAgo -= TimePeriod(PERIODS[std::size(PERIODS) - 1].seconds);
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    SharedPtr<ServerData> store = Singleton<ServerManager>::Instance()->GetServerData(server);
    if (store) store->GetTimedSamples(TimeRange(yearAgo, now), samples, timings);
    const bool inOrder = std::is_sorted(samples.begin(), samples.end(),
                                        [](const PollSample& a, const PollSample& b) { return a.m_time < b.m_time; });

    const std::string serverKey = MakePageKey(server->GetName(), server->GetPort());
    // A period longer than the timed history starts at its first timed poll,
    // so a new server's polls are not squeezed into the chart's last pixels.
    const uint32_t firstTimed = FirstTimedPoll(samples, timings);
    std::string page = TimingPageHeader() + "<b>Response times for " + HtmlEscape(server->GetName()) + " port " +
                       ToString(server->GetPort()) + "</b><br>";
    for (const Period& period : PERIODS) {
        Time start = now;
        start -= TimePeriod(period.seconds);
        const bool cut = firstTimed != 0 && firstTimed > start.GetSeconds();
        if (cut) start = Time(firstTimed);
        const TimeRange range(start, now);
        // In time order, a period is the history's tail from its start;
        // otherwise the whole history is passed and the drawing skips what
        // lies outside the period.
        size_t first = 0;
        if (inOrder) {
            first = static_cast<size_t>(
                std::lower_bound(samples.begin(), samples.end(), start,
                                 [](const PollSample& sample, const Time& t) { return sample.m_time < t; }) -
                samples.begin());
        }
        const std::span<const PollSample> part = std::span<const PollSample>(samples).subspan(first);
        const std::span<const PollTimings> partTimings = std::span<const PollTimings>(timings).subspan(first);
        page += "<br><b>" + std::string(period.title) + "</b><br>";
        DrawResponseTimeChart(range, part, partTimings, page);
        page += "<br>" + FiguresTable(SummariseResponseTimes(range, part, partTimings));
        if (cut) page += "<font size=1>Timed since " + start.GetText() + ".</font>";
        page += "<br>";
        if (period.seconds == 86400) {
            page += "<br><b>Phases over the last 24 hours (medians)</b><br>";
            DrawPhaseChart(range, part, partTimings, page);
            page += "<br>";
        }
    }
    return page + "<a href=\"" + HtmlEscape("details-" + serverKey) + ".html\">Back to server summary</a>" +
           "<br><a href=\"index.html\">Back to server list</a>" + PageFooter();
}

}  // namespace Kelm
