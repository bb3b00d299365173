// See WebTestSupport.h.
#include "tests/web/WebTestSupport.h"

#include <cstdlib>
#include <filesystem>

#include "concurrency/Time.h"

namespace Kelm::Test {

const std::vector<std::string> LOCAL_NAMES = {"alpha", "beta", "my-host.example.com", "www.example.com"};

std::string ExpectedHeader(bool refresh, const std::string& appFolder, const std::string& timeText)
{
    // The frame is written out in full; refresh adds both the refresh meta tag and the note under
    // the time text.
    return std::string("<html><head><title>Farview</title>") +
           (refresh ? "<META HTTP-EQUIV=REFRESH CONTENT=\"60\">" : "") +
           "</head> <body> <BODY TEXT=\"#000000\" LINK=\"#0000ff\" VLINK=\"#ff00ff\" BGCOLOR=\"#ffffff\">" +
           "<font face=\"Arial, Helvetica\">" + "<img src=\"" + appFolder + "fv1.png\">" + "<img src=\"" + appFolder +
           "title.png\"><br>" + "<b>Version 1.0</b><br><br>" + timeText + "<br>" +
           (refresh ? "<font size=1>This page will auto refresh after 1 minute.</font><br>" : "") + "<br>";
}

std::string ExpectedFooter()
{
    return "<br><a href=\"/\">Board</a> </body> </html>\n";
}

std::string ExpectedListPage(const std::string& appFolder, const std::string& timeText,
                             const std::vector<std::string>& rows)
{
    // Only a non-empty list refreshes itself; the welcome page does not.
    std::string page = ExpectedHeader(!rows.empty(), appFolder, timeText);
    if (rows.empty()) {
        page += "<b>Welcome to Farview!</b><br>Currently you are not monitoring any servers.";
    } else {
        page += "<table BORDER  CELLPADDING=2 CELLSPACING=0 > <tr> <td><b>Server name  </b> </td> "
                "<td><b>Status</b> </td><td><b>Fault</b></td> <td><b> Time</b> </td> <td> </td> </tr>";
        for (const std::string& row : rows) page += row;
        page += " </table>";
    }
    page += "<br><br><a href=\"add.html\">Add a new server</a>";
    // The delete link appears only when there is a server to delete.
    if (!rows.empty()) page += "<br><a href=\"del-choose.html\">Delete a server</a>";
    return page + "<br>" + ExpectedFooter();
}

std::string UnpolledRow(const std::string& name, int port, const std::string& key)
{
    // A row with no poll yet: state Unknown, fault No data and a time of 0 secs, linking to the
    // details page named by key.
    return "<tr><td>" + name + " Port " + std::to_string(port) +
           "</td><td>Unknown</td><td>No data</td><td>0 secs</td> <td> <a href=\"details-" + key +
           ".html\">Details...</a> </td> </tr>";
}

std::string TimeTextOf(const std::string& page)
{
    const std::string before = "<b>Version 1.0</b><br><br>";
    size_t at = page.find(before);
    // Too short a page after the version line gives "" as well, so the substr never reads past the
    // end.
    if (at == std::string::npos || page.size() < at + before.size() + 24) return "";
    return page.substr(at + before.size(), 24);
}

bool IsTimeTextBetween(const std::string& text, uint32_t from, uint32_t to)
{
    // Tries every second from from to to, both included, and compares its rendered text; an empty
    // or unmatched text gives false.
    for (uint32_t second = from; second <= to; ++second) {
        if (Time(second).GetText() == text) return true;
    }
    return false;
}

int StatusOf(const std::string& answer)
{
    // Only answers starting with an HTTP/1.0 or 1.1 status line count, so an empty answer from a
    // failed connection gives 0; "HTTP/1.1 404 Not Found" gives 404 by atoi on the digits after
    // the first 9 characters.
    if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

WebDaemon::WebDaemon(const Setup& setup)
{
    // Each failure before m_ready is set leaves IsReady() false with the reason in m_error.
    if (!IsRoot()) {
        m_error = "needs root to build a network namespace";
        return;
    }
    m_net = std::make_unique<NetnsTopology>(0);
    if (!m_net->IsReady()) {
        m_error = m_net->GetError();
        return;
    }
    for (const std::string& name : LOCAL_NAMES) m_net->AddHost(NetnsTopology::CLIENT, name, "127.0.0.1");
    if (!m_net->Enter(NetnsTopology::CLIENT)) {
        m_error = m_net->GetError();
        return;
    }

    // Copy errors are ignored: a missing image or font only shows later in the pages or charts.
    std::error_code ignored;
    for (const char* image : {"fv1.png", "title.png"}) {
        std::filesystem::copy_file(std::string(FARVIEW_SOURCE_DIR) + "/app/" + image, m_app.File(image), ignored);
    }
    // The charts write their texts with the app folder's font.
    std::filesystem::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                               m_app.File("ARIAL.TTF"), ignored);
    // An empty list or config writes no file at all, so the daemon starts without it.
    if (!setup.serverList.empty()) m_data.Write("server.txt", setup.serverList);
    if (!setup.config.empty()) {
        // The test gives only the settings; the file header is added here.
        m_app.Write("fv.cfg", "// fv.cfg\n// File version follows on next line.\n11\n\n" + setup.config);
    }
    for (const auto& [name, content] : setup.dataFiles) m_data.Write(name, content);
    // Each named file gets one fixed 16-byte record; the length argument keeps the embedded zero
    // bytes, which a plain literal would cut at the first zero.
    for (const std::string& file : setup.files) m_data.Write(file, std::string("\x10\x20\x30\x40\0\0\0\0\0\0\0\0\0\0\0\0", 16));

    // A free port chosen now is passed as the daemon's only argument.
    m_port = FreePort();
    // The setup's poll grid: a day unless a test asks for another, so no poll
    // lands inside a test, and no early poll either unless asked: new
    // servers keep their unpolled row.
    m_daemon = std::make_unique<Daemon>(Daemon::Options{
        .arguments = {std::to_string(m_port)},
        .environment = {{"FARVIEW_POLL_INTERVAL", setup.pollInterval},
                        {"FARVIEW_REFERENCE_HOST", "127.0.0.1"},
                        {"FARVIEW_EARLY_POLLS", setup.earlyPolls ? "1" : "0"}},
        .appDir = m_app.Path(),
        .dataDir = m_data.Path(),
        .netns = m_net->Namespace(NetnsTopology::CLIENT),
    });
    // Waits up to 20 seconds for any answer to /index.html, stopping early if the daemon exits;
    // the second Running check turns a daemon that answered and then died, or never answered, into
    // an error with its log.
    if (!WaitUntil([&] { return !Get("/index.html").empty() || !m_daemon->Running(); }, std::chrono::seconds(20)) ||
        !m_daemon->Running()) {
        m_error = "the daemon did not answer; its log:\n" + m_daemon->Output();
        return;
    }
    m_ready = true;
}

WebDaemon::~WebDaemon()
{
    // The daemon goes before its namespace.
    m_daemon.reset();
    m_net.reset();
}

std::string WebDaemon::Get(const std::string& path, const std::vector<std::string>& extraHeaders)
{
    // Connection: close asks the daemon to end the connection after the one answer.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    for (const std::string& header : extraHeaders) request += header + "\r\n";
    return HttpExchange(m_port, request + "Connection: close\r\n\r\n");
}

std::string WebDaemon::Post(const std::string& path, const std::string& body,
                            const std::vector<std::string>& extraHeaders)
{
    return HttpPost(m_port, path, body, extraHeaders);
}

const std::string BACK_TO_LIST = "<br><br><a href=\"index.html\">Back to the server list</a>";

std::string ErrorPageText(const std::string& app, const std::string& time, const std::string& request)
{
    // The error page has no refresh; the request text is inserted as given, so callers pass it
    // already escaped.
    return ExpectedHeader(false, app, time) + "<b>I'm sorry, there has been an unexpected error.</b><br>\n" +
           "The request was: " + request + BACK_TO_LIST + ExpectedFooter();
}

std::string PageCheck::Expect(const std::string& answer, uint32_t from, const Build& expected, const std::string& what)
{
    // Every expectation below carries the request description, so a failure names the request.
    SCOPED_TRACE(what);
    // Read after the answer arrived, so the time text must fall between the second before the
    // request and now.
    uint32_t to = Time().GetSeconds();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    std::string body = BodyOf(answer);
    std::string timeText = TimeTextOf(body);
    EXPECT_TRUE(IsTimeTextBetween(timeText, from, to)) << "time text '" << timeText << "'";
    // The expected page is built from the page's own time text, so only the time range check is
    // loose and every other byte must match.
    EXPECT_EQ(body, expected(timeText));
    // A script tag anywhere in the body means outside text reached the page unescaped.
    EXPECT_EQ(body.find("<script"), std::string::npos) << "unescaped outside text in\n" << body;
    return body;
}

std::string PageCheck::Get(const std::string& path, const Build& expected)
{
    // Taken before the request is sent, giving the earliest second the page's time text may show.
    uint32_t from = Time().GetSeconds();
    return Expect(m_daemon.Get(path), from, expected, "GET " + path);
}

std::string PageCheck::Post(const std::string& path, const std::string& body, const Build& expected)
{
    uint32_t from = Time().GetSeconds();
    return Expect(m_daemon.Post(path, body), from, expected, "POST " + path + " " + body);
}

}  // namespace Kelm::Test
