// See ReportPost.h.
#include "web/ReportPost.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "foundation/HtmlEscape.h"
#include "foundation/Log.h"
#include "foundation/MemoryTrim.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"
#include "report/ReportItemPngPieChart.h"
#include "report/ReportItemPngTimeSeriesChart.h"
#include "report/ReportItemTable.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

// A time stamp read as atoi reads a number (blanks, a sign, digits, then
// anything), clamped as the dates are to what a Time holds: a stamp before
// 1970 counts from its first second, one past 2106 up to the last second
// there is. Nothing without a digit: then the dates count.
std::optional<uint32_t> TimestampFromText(const std::string& text)
{
    int64_t value = 0;
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t digits = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    if (at == digits) return std::nullopt;
    return negative ? 0u : static_cast<uint32_t>(value);
}

// A calendar time as a Time, clamped to what a Time holds: a date before
// 1970 counts from the first second of 1970, one after 2106 up to the last
// second there is. (Left as the failed conversion, either would turn the
// range into one between some other times.)
Time ClampedCalendarTime(int second, int minute, int hour, int day, int month, int year)
{
    const Time time(second, minute, hour, day, month, year);
    if (time.GetSeconds() != Time::INVALID) return time;
    return Time(year <= 1970 ? 0u : UINT32_MAX);
}

// The report's pieces, then the page's footer.
class ReportSource : public AnswerSource {
public:
    explicit ReportSource(std::unique_ptr<Reporter> reporter) : m_reporter(std::move(reporter)) {}
    ~ReportSource() override
    {
        // A year of samples and its charts go with the reporter: back to
        // the system with them.
        m_reporter.reset();
        ReturnFreedMemory();
    }

    bool Produce(std::string& out, size_t want) override
    {
        if (m_reporter->Continue(out, want)) return true;
        out += PageFooter();
        return false;
    }

private:
    std::unique_ptr<Reporter> m_reporter;
};

}  // namespace

ReportSettings ReadReportSettings(const PostedFields& fields)
{
    // The keys, matched exactly; any other key is ignored.
    static const struct {
        const char* key;
        bool ReportSettings::*field;
    } ITEM_KEYS[] = {
        {"time_series", &ReportSettings::timeSeries},
        {"pie_all", &ReportSettings::pieChart},
        {"full_list", &ReportSettings::fullList},
    };
    static const struct {
        const char* key;
        int ReportSettings::*field;
    } NUMBER_KEYS[] = {
        {"dayFrom", &ReportSettings::dayFrom},   {"monthFrom", &ReportSettings::monthFrom},
        {"yearFrom", &ReportSettings::yearFrom}, {"dayTo", &ReportSettings::dayTo},
        {"monthTo", &ReportSettings::monthTo},   {"yearTo", &ReportSettings::yearTo},
        {"port", &ReportSettings::port},
    };
    static const struct {
        const char* key;
        std::optional<uint32_t> ReportSettings::*field;
    } TIMESTAMP_KEYS[] = {
        {"timestampFrom", &ReportSettings::timestampFrom},
        {"timestampTo", &ReportSettings::timestampTo},
    };

    ReportSettings settings;
    for (const auto& [key, value] : fields) {
        LogDetail(ShownInLog(key) + " = " + ShownInLog(value) + "\n");
        // A browser posts an IPv6 literal's colons as %3A.
        if (key == "name") settings.name = DecodeNameFromKey(value);
        for (const auto& item : ITEM_KEYS) {
            if (key == item.key) settings.*item.field = true;  // the value does not matter
        }
        for (const auto& number : NUMBER_KEYS) {
            if (key == number.key) settings.*number.field = PortFromText(value);
        }
        for (const auto& stamp : TIMESTAMP_KEYS) {
            if (key == stamp.key) {
                if (const std::optional<uint32_t> seconds = TimestampFromText(value)) settings.*stamp.field = seconds;
            }
        }
    }
    return settings;
}

TimeRange ReportTimeRange(const ReportSettings& settings)
{
    ReportSettings s = settings;
    // Dates given the wrong way round are swapped as whole days, so the
    // report still runs from 00:00:00 of the earlier day to 23:59:59 of the
    // later one (swapping the two times instead would lose most of both).
    if (!s.timestampFrom && !s.timestampTo &&
        std::tie(s.yearFrom, s.monthFrom, s.dayFrom) > std::tie(s.yearTo, s.monthTo, s.dayTo)) {
        std::swap(s.yearFrom, s.yearTo);
        std::swap(s.monthFrom, s.monthTo);
        std::swap(s.dayFrom, s.dayTo);
    }
    Time start = s.timestampFrom ? Time(*s.timestampFrom)
                                 : ClampedCalendarTime(0, 0, 0, s.dayFrom, s.monthFrom, s.yearFrom);
    Time end = s.timestampTo ? Time(*s.timestampTo) : ClampedCalendarTime(59, 59, 23, s.dayTo, s.monthTo, s.yearTo);
    return TimeRange(start, end);
}

HttpAnswer ReportAnswer(const PostedFields& fields)
{
    const ReportSettings settings = ReadReportSettings(fields);
    const TimeRange range = ReportTimeRange(settings);
    const std::string port = ToString(settings.port);

    auto made = std::make_unique<Reporter>();
    Reporter& reporter = *made;
    auto text = [&](const std::string& html) { reporter.AddItem(range, new ReportItemJustText(html)); };
    text("<b>Report for " + HtmlEscape(settings.name) + " port " + port + "<br>" + range.GetText() + "</b><br><br>\n");
    if (settings.timeSeries) {
        text("<b>Time Series Chart</b><br>");
        reporter.AddItem(range, new ReportItemPngTimeSeriesChart());
        text("<br><br>");
    }
    if (settings.pieChart) {
        text("<b>Pie Chart of Time Spent in Each State</b><br>");
        reporter.AddItem(range, new ReportItemPngPieChart(300, true, true, 10.0f));
        text("<br><br>");
    }
    if (settings.fullList) {
        text("<b>Full Data</b><br>");
        reporter.AddItem(range, new ReportItemTable());
        text("<br>");
    }
    text("<a href=\"" + HtmlEscape("details-" + MakePageKey(settings.name, settings.port)) +
         ".html\">Back to server details</a><br><a href=\"index.html\">Back to server list</a>");

    // An unlisted name and port leave the reporter without a server: the
    // charts and the table then show one no-data interval.
    reporter.SetServer(Singleton<ServerManager>::Instance()->GetServer(settings.name, settings.port));
    reporter.Start();
    HttpAnswer answer = HttpAnswer::Stream(200, "text/html", std::make_unique<ReportSource>(std::move(made)));
    answer.body = PageHeader(false);
    return answer;
}

std::string ReportPost(const PostedFields& fields)
{
    HttpAnswer answer = ReportAnswer(fields);
    std::string page = std::move(answer.body);
    while (answer.source->Produce(page, ANSWER_PIECE_SIZE)) {
    }
    return page;
}

std::string ReportPage(Reporter& reporter)
{
    std::string report;
    if (!reporter.Render(report)) report = "<b>I'm sorry, an error occurred while creating the report.</b><br>\n";
    return PageHeader(false) + report + PageFooter();
}

}  // namespace Kelm
