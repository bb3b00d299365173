// The badges: well-formed SVG (read back by Python's XML parser) with the
// right texts and colours, Cache-Control, and public only for the servers
// the status page lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "tests/web/WebTestSupport.h"
#include "web/Badge.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::StatusOf;

const std::string LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
const std::string LOGIN = "Authorization: Basic YWRtaW46c2VjcmV0";  // admin:secret

// The picture read by an XML parser: "label|value|value colour", or the
// parser's complaint.
std::string ParsedBadge(const std::string& svg)
{
    // The Python script reads the picture from a file path passed as its argument, so the SVG is
    // written into a temporary folder first.
    Test::TempDir folder;
    folder.Write("badge.svg", svg);
    // The script prints the first two text elements and the fill of the third rect; with 2>&1 a
    // parse error comes back as the result and fails the comparison.
    const std::string command =
        "python3 -c \"import sys, xml.etree.ElementTree as E\n"
        "n = '{http://www.w3.org/2000/svg}'\n"
        "root = E.parse(sys.argv[1]).getroot()\n"
        "texts = [t.text for t in root.iter(n + 'text')]\n"
        "fills = [r.get('fill') for r in root.iter(n + 'rect')]\n"
        "print(texts[0] + '|' + texts[1] + '|' + fills[2], end='')\" " +
        folder.File("badge.svg") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[512];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    pclose(pipe);
    return out;
}

TEST(Badge, PicturesAreWellFormedWithTheirTextsAndColours)
{
    struct Case {
        std::string label, value, colour, parsed;
    };
    // The third case passes markup characters and quotes as the value: the parser hands them back
    // unchanged only if BadgeSvg escaped them.
    const Case cases[] = {
        {"status", "Good", "#009e73", "status|Good|#009e73"},
        {"uptime 30d", "99.95%", "#009e73", "uptime 30d|99.95%|#009e73"},
        {"status", "<Bad> & \"odd\"", "#d55e00", "status|<Bad> & \"odd\"|#d55e00"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.value);
        EXPECT_EQ(ParsedBadge(BadgeSvg(each.label, each.value, each.colour)), each.parsed);
    }
    std::string host;
    int port = 0;
    std::string kind;
    // The host part is percent-decoded: %3A%3A1 becomes ::1.
    EXPECT_TRUE(ParseBadgePath("/badge/%3A%3A1/8080/uptime-90d.svg", host, port, kind));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(kind, "uptime-90d");
    // Each is rejected: an unsupported span (1y), port 0, a .png suffix, a missing port and an
    // empty host.
    for (const char* bad : {"/badge/alpha/80/uptime-1y.svg", "/badge/alpha/0/status.svg", "/badge/alpha/80/status.png",
                            "/badge/alpha/status.svg", "/badge//80/status.svg"}) {
        EXPECT_FALSE(ParseBadgePath(bad, host, port, kind)) << bad;
    }
}

TEST(Badge, ServedPubliclyOnlyForServersOnTheStatusPage)
{
    // Two servers are listed, but only alpha is put on the status page below, so beta serves as
    // the non-public case.
    START_DAEMON(daemon, .serverList = LIST_HEAD + "2\nalpha\n80\nbeta\n81\n",
                 .config = "password_hash " + HASH + "\nstatus_page yes\n");
    (void)check;
    daemon.Data().Write("status.txt",
                        "// status.txt\n// File version follows on next line.\n11\n\nWeb\tMain site\talpha\t80\n");
    // A maintenance window ending an hour from now covers alpha:80, which is why the status badge
    // below reads Maintenance.
    daemon.Data().Write("maintenance.txt", "// maintenance.txt\n// File version follows on next line.\n11\n\n1\t1\t" +
                                               std::to_string(std::time(nullptr) + 3600) + "\t\t\t0\t\talpha:80\t\n");

    const std::string status = daemon.Get("/badge/alpha/80/status.svg");
    ASSERT_EQ(StatusOf(status), 200) << status;
    EXPECT_NE(status.find("Content-Type: image/svg+xml"), std::string::npos) << status;
    EXPECT_NE(status.find("Cache-Control: max-age=60"), std::string::npos) << status;
    EXPECT_EQ(ParsedBadge(BodyOf(status)), "status|Maintenance|#0072b2");

    std::string uptime;
    // The uptime badge shows "..." until its counts are ready, so this polls for up to 20 seconds
    // and prints the last picture on failure.
    ASSERT_TRUE(Kelm::Test::WaitUntil(
        [&] {
            uptime = ParsedBadge(BodyOf(daemon.Get("/badge/alpha/80/uptime-30d.svg")));
            return uptime.find("...") == std::string::npos;
        },
        std::chrono::seconds(20)))
        << uptime;
    EXPECT_EQ(uptime.substr(0, 11), "uptime 30d|") << uptime;
    for (const char* span : {"24h", "7d", "90d"}) {
        EXPECT_EQ(StatusOf(daemon.Get(std::string("/badge/alpha/80/uptime-") + span + ".svg")), 200) << span;
    }

    // beta is on the server list but not on the status page, so its badge needs the Basic login.
    EXPECT_EQ(StatusOf(daemon.Get("/badge/beta/81/status.svg")), 401) << "beta is not on the status page";
    EXPECT_EQ(StatusOf(daemon.Get("/badge/beta/81/status.svg", {LOGIN})), 200);
    // gamma is on no list, so even with the login the badge is 404, not 401.
    EXPECT_EQ(StatusOf(daemon.Get("/badge/gamma/80/status.svg", {LOGIN})), 404);
}

}  // namespace
}  // namespace Kelm
