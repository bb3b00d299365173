// See ReportPages.h.
#include "web/ReportPages.h"

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "report/ReportItemSummary.h"
#include "report/ReportItemTableRoute.h"
#include "report/Reporter.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

constexpr uint32_t DETAILS_PERIOD = 86400;  // the last 24 hours
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The listed server a keyed page name names, or null (malformed or unlisted).
SharedPtr<Server> ServerOfPage(const std::string& pageName)
{
    PageKey key;
    if (!ParsePageKey(pageName, key)) return nullptr;
    return FindKeyedServer(key);
}

// The escaped link target of a keyed page about the server.
std::string KeyedLink(const std::string& prefix, const SharedPtr<Server>& server)
{
    return HtmlEscape(prefix + "-" + MakePageKey(server->GetName(), server->GetPort())) + ".html";
}

std::string Heading(const std::string& title, const SharedPtr<Server>& server)
{
    return title + HtmlEscape(server->GetName()) + " port " + ToString(server->GetPort());
}

// The reporter's output, or nothing when it reports a failure.
std::string RenderReport(Reporter& reporter)
{
    std::string report;
    return reporter.Render(report) ? report : std::string();
}

// The twelve month options with `selected` (1-12) marked.
std::string MonthOptions(int selected)
{
    std::string options;
    for (int month = 1; month <= 12; ++month) {
        options += "<option value=\"" + ToString(month) + "\"" + (month == selected ? " selected" : "") + ">" +
                   MONTHS[month - 1];
    }
    return options;
}

// The hidden server fields, the two dates (the first of the current month
// to today, local time: what a first report most likely wants) and the
// submit button, which ends the form.
std::string ServerFields(const SharedPtr<Server>& server)
{
    const Time today;
    const std::string months = MonthOptions(today.GetMonth());
    const std::string year = ToString(today.GetYear());
    return " <input type=\"hidden\" name=\"name\" value=\"" + HtmlEscape(server->GetName()) +
           "\"> <input type=\"hidden\" name=\"port\" value=\"" + ToString(server->GetPort()) + "\">" +
           " <br><input type=\"text\" name=\"dayFrom\" size=\"2\" value=\"" + ToString(1) +
           "\" maxlength=\"2\" class=\"input\"> <select name=monthFrom class=\"input\">" + months +
           "</select> <input type=\"text\" name=\"yearFrom\" size=\"4\" value=\"" + year +
           "\" maxlength=\"4\" class=\"input\"> to <input type=\"text\" name=\"dayTo\" size=\"2\" value=\"" +
           ToString(today.GetDay()) + "\" maxlength=\"2\" class=\"input\"> <select name=monthTo class=\"input\">" +
           months + "</select> <input type=\"text\" name=\"yearTo\" size=\"4\" value=\"" + year +
           "\" maxlength=\"4\" class=\"input\"><input name=\"submit\" type=\"submit\" value=\"Create Report\" "
           "class=\"button\"></form>";
}

}  // namespace

std::string DetailsPage(const std::string& pageName)
{
    SharedPtr<Server> server = ServerOfPage(pageName);
    if (!server) return ErrorPage(pageName);

    Reporter reporter;
    reporter.SetServer(server);
    Time now;
    Time dayAgo = now;
    dayAgo -= TimePeriod(DETAILS_PERIOD);
    reporter.AddItem(TimeRange(dayAgo, now), new ReportItemSummary());

    // The header's time is taken before the summary's periods end, so the
    // page never shows a period that ends before the page was made.
    std::string page = PageHeader(false) + "<b>" + Heading("Details for ", server) + "</b><br>";
    return page + RenderReport(reporter) + "<a href=\"" + KeyedLink("route", server) + "\">View traceroute data for this server</a>" +
           "<br><a href=\"" + KeyedLink("custom", server) + "\">Create a custom report for this server</a>" +
           "<br><a href=\"index.html\">Back to server list</a>" + "</form>" + PageFooter();
}

std::string TraceroutePage(const std::string& pageName)
{
    SharedPtr<Server> server = ServerOfPage(pageName);
    if (!server) return ErrorPage(pageName);

    Reporter reporter;
    reporter.SetServer(server);
    reporter.AddItem(TimeRange(Time(0), Time(0)), new ReportItemTableRoute());

    std::string page = PageHeader(false) + "<br><b>" + Heading("Traceroute for ", server) + "</b><br><br>";
    return page + RenderReport(reporter) + "<br><a href=\"" + KeyedLink("details", server) + "\">Back to server summary</a>" +
           "<br><a href=\"index.html\">Back to server list</a>" + PageFooter();
}

std::string CustomReportPage(const std::string& pageName)
{
    SharedPtr<Server> server = ServerOfPage(pageName);
    if (!server) return ErrorPage(pageName);

    return PageHeader(false) + "<b>" + Heading("Custom Report for ", server) + "</b><br>" +
           "Please choose the data you want the report to contain.<br> <form action=\"report.fv\" "
           "method=\"post\"><input type=\"checkbox\" name=\"time_series\" checked> Time series chart<br><input "
           "type=\"checkbox\" name=\"pie_all\" checked> Pie chart of all states<br><input type=\"checkbox\" "
           "name=\"full_list\"> Full data listing<br><br>Please choose the dates you wish the report to cover." +
           ServerFields(server) + "<br><a href=\"" + KeyedLink("details", server) + "\">Back to server summary</a>" +
           "<br><a href=\"index.html\">Back to server list</a>" + PageFooter();
}

std::string ExportPage(const std::string& pageName)
{
    SharedPtr<Server> server = ServerOfPage(pageName);
    if (!server) return ErrorPage(pageName);

    return PageHeader(false) + "<b>" + Heading("Export data for ", server) + "</b><br>" +
           " <form action=\"export.fv\" method=\"post\">" + "<br>Please choose the dates you wish the data to cover." +
           ServerFields(server) + PageFooter();
}

}  // namespace Kelm
