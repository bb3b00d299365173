// The read-only endpoints and the add form's host:port. /metrics is checked
// by promtool itself (Debian's prometheus package) for servers in every
// status and a host name that needs escaping; /servers.json by python's
// JSON parser; both against the list page of the real daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "foundation/Locations.h"
#include "monitor/NetworkChecker.h"
#include "monitor/ServerManager.h"
#include "monitor/Vantage.h"
#include "tests/web/WebTestSupport.h"
#include "web/FormHandler.h"
#include "web/Metrics.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

// Runs a shell line; its exit status and output.
int Shell(const std::string& line, std::string& output)
{
    // Runs the line through /bin/sh -c as a child process, so pipes and redirections in it are
    // honoured.
    Daemon shell({.arguments = {"-c", line}, .binary = "/bin/sh"});
    // Waits at most sixty seconds; the status it gets back is what callers compare with zero.
    int status = shell.WaitForExit(std::chrono::seconds(60));
    // Output is read only after the wait, so it holds everything the command printed. Callers
    // print it when a check fails.
    output = shell.Output();
    return status;
}

bool HavePromtool()
{
    // Only this fixed path is looked at, and X_OK also requires it to be executable. A promtool
    // elsewhere on PATH still makes the tests skip.
    return access("/usr/bin/promtool", X_OK) == 0;
}

class Endpoints : public testing::Test {
protected:
    // Each test gets its own empty temporary folder as the data folder, set before any server is
    // listed or any file is written.
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        // Confirms the environment variable is honoured. Otherwise the test would read and write
        // the real data folder, so it stops here.
        ASSERT_EQ(GetDataFolder(), m_data.Path());
    }

    // Adds a server to the shared manager and hands it back so the test can set its status and
    // count polls. A refused add is reported, but the test goes on.
    SharedPtr<Server> List(const std::string& name, int port)
    {
        SharedPtr<Server> server(new Server(name, port));
        EXPECT_TRUE(Singleton<ServerManager>::Instance()->AddServer(server));
        return server;
    }

    // The temporary data folder; tests also write promtool's and python's input files into it.
    TempDir m_data;
};

TEST_F(Endpoints, MetricsForEveryStatusPassPromtool)
{
    if (!HavePromtool()) GTEST_SKIP() << "needs promtool (Debian package prometheus, make deps-test)";
    // Statuses 0 to 8; 3 is the one of a server never polled, 8 a checked
    // HTTPS server that answered 503.
    for (int status = 0; status < PollSample::STATUS_COUNT; ++status) {
        // Ports run 80 to 88, one per status. Status 1 gets a name holding a quote and a
        // backslash, to test label escaping.
        SharedPtr<Server> server = List(status == 1 ? "we\"ird\\name" : "s" + std::to_string(status), 80 + status);
        // The no-data server is only listed, never given a status or a poll. Its last poll stays 0
        // in /metrics and null in the JSON, and no status="3" count exists.
        if (status == PollSample::KELM_NO_DATA) continue;
        PollSample sample;
        sample.m_time = Time(1797045120);
        sample.m_status = status;
        // Connect seconds equal the status, so s7 shows farview_connect_seconds 7.
        sample.m_connectSeconds = status;
        sample.m_routerAddress = status == PollSample::KELM_BAD_ROUTER ? 0x0A000001 : 0;
        if (status == PollSample::KELM_ANSWER_FAULT) {
            // For the answer-fault server the sample's router field carries 503. SetAnswer gives
            // 503 as the HTTP code and 1798761600 as the certificate expiry the metrics report.
            sample.m_routerAddress = 503;
            server->SetAnswer(503, 1798761600);
        }
        // The server's current status, which farview_status and farview_up report. The grid time
        // comes back as farview_last_poll_timestamp_seconds 1797045120.
        server->SetStatus(status, sample.m_time, sample.m_routerAddress);
        // The good server's latest poll measured every phase but TLS; the
        // down one's got no further than the name.
        PollTimings timings;
        // Timings are in microseconds: 1200 prints as 0.001200 in /metrics and as 1.200 in
        // /servers.json.
        if (status == PollSample::KELM_GOOD) {
            timings.m_resolveUs = 1200;
            timings.m_connectUs = 350;
            timings.m_firstByteUs = 20000;
            timings.m_totalUs = 35250;
        } else if (status == PollSample::KELM_SERVER_DOWN) {
            timings.m_resolveUs = 7;
            timings.m_totalUs = 3000123;
        }
        // Every polled server counts two polls, hence polls_total 2 for s5 and s8. Only the second
        // carries timings, and those are the ones reported.
        server->CountPoll(sample, PollTimings());
        server->CountPoll(sample, timings);
    }
    // The time passed in comes back as process_start_time_seconds 1797000000.
    const std::string metrics = MetricsText(Time(1797000000));
    m_data.Write("metrics.txt", metrics);
    std::string output;
    // promtool reads the text on standard input and exits non-zero on any format fault. Its report
    // and the whole text are printed on failure.
    EXPECT_EQ(Shell("/usr/bin/promtool check metrics < " + m_data.File("metrics.txt"), output), 0) << output << "\n"
                                                                                                   << metrics;

    for (const char* line : {
             "farview_up{host=\"s0\",port=\"80\"} 1\n",
             "farview_up{host=\"s2\",port=\"82\"} 0\n",
             "farview_status{host=\"we\\\"ird\\\\name\",port=\"81\"} 1\n",
             "farview_status{host=\"s3\",port=\"83\"} 3\n",
             "farview_connect_seconds{host=\"s7\",port=\"87\"} 7\n",
             "farview_last_poll_timestamp_seconds{host=\"s3\",port=\"83\"} 0\n",
             "farview_last_poll_timestamp_seconds{host=\"s4\",port=\"84\"} 1797045120\n",
             "farview_polls_total{host=\"s5\",port=\"85\",status=\"5\"} 2\n",
             "farview_servers 9\n",
             "farview_status{host=\"s8\",port=\"88\"} 8\n",
             "farview_http_status_code{host=\"s8\",port=\"88\"} 503\n",
             "farview_tls_cert_expiry_timestamp_seconds{host=\"s8\",port=\"88\"} 1798761600\n",
             "farview_polls_total{host=\"s8\",port=\"88\",status=\"8\"} 2\n",
             "farview_build_info{version=\"1.0\"} 1\n",
             "process_start_time_seconds 1797000000\n",
             "farview_http_waiting_requests 0\n",
             "farview_http_busy_refusals_total{reason=\"late\"} 0\n",
             "farview_missed_polls_total 0\n",
             "farview_poll_sockets_held 0\n",
             "farview_poll_sockets_held_max 0\n",
             "# TYPE farview_polls_total counter\n",
             "farview_probe_duration_seconds{host=\"s0\",port=\"80\",phase=\"resolve\"} 0.001200\n",
             "farview_probe_duration_seconds{host=\"s0\",port=\"80\",phase=\"connect\"} 0.000350\n",
             "farview_probe_duration_seconds{host=\"s0\",port=\"80\",phase=\"first_byte\"} 0.020000\n",
             "farview_probe_duration_seconds{host=\"s0\",port=\"80\",phase=\"total\"} 0.035250\n",
             "farview_probe_duration_seconds{host=\"s2\",port=\"82\",phase=\"total\"} 3.000123\n",
         }) {
        // Each expected line ends in a newline, so a value that merely starts the same, such as 10
        // for 1, does not match.
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    // Nine servers are listed but only eight were polled, so no count under status 3 may appear.
    EXPECT_EQ(metrics.find("status=\"3\""), std::string::npos) << "no polls counted for a server never polled";
    // The standard process series, with figures that fit this process.
    auto processFigure = [&metrics](const std::string& name) {
        std::smatch match;
        // The leading newline anchors the name at the start of a line, so a longer family sharing
        // the name's end is not taken. A missing line yields -1, which fails every bound below.
        const std::regex line("\n" + name + " ([0-9.]+)\n");
        return std::regex_search(metrics, match, line) ? std::stod(match[1].str()) : -1.0;
    };
    for (const char* family : {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n",
                               "# TYPE process_max_fds gauge\n", "# TYPE process_resident_memory_bytes gauge\n"}) {
        EXPECT_NE(metrics.find(family), std::string::npos) << family;
    }
    // 1 << 20 is 1048576 bytes; any running test process holds more than that resident.
    EXPECT_GT(processFigure("process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(processFigure("process_cpu_seconds_total"), 0.0);
    // Standard input, output and error are open in any process, so at least three descriptors are
    // expected.
    EXPECT_GE(processFigure("process_open_fds"), 3.0);
    EXPECT_LE(processFigure("process_open_fds"), processFigure("process_max_fds"));
    // The standard process series, with figures that fit this process.
    auto figure = [&metrics](const std::string& name) {
        std::smatch match;
        const std::regex line("\n" + name + " ([0-9.]+)\n");
        return std::regex_search(metrics, match, line) ? std::stod(match[1].str()) : -1.0;
    };
    for (const char* family : {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n",
                               "# TYPE process_max_fds gauge\n", "# TYPE process_resident_memory_bytes gauge\n"}) {
        EXPECT_NE(metrics.find(family), std::string::npos) << family;
    }
    EXPECT_GT(figure("process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(figure("process_cpu_seconds_total"), 0.0);
    EXPECT_GE(figure("process_open_fds"), 3.0);
    EXPECT_LE(figure("process_open_fds"), figure("process_max_fds"));
    // Phases not measured are left out.
    for (const char* absent : {"port=\"80\",phase=\"tls\"", "port=\"82\",phase=\"connect\"", "port=\"87\",phase="}) {
        // Port 80 never measured TLS, port 82 (down) measured only resolve and total, and port 87
        // got empty timings, so none of these series may appear.
        EXPECT_EQ(metrics.find(absent), std::string::npos) << absent;
    }

    const std::string json = ServersJsonText();
    m_data.Write("servers.json", json);
    // Nine entries, one per status 0 to 8. python's json.load refuses any malformed text, so exit
    // status 0 proves the whole document parses.
    EXPECT_EQ(Shell("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert len(d)==9' " +
                        m_data.File("servers.json"),
                    output),
              0)
        << output << "\n"
        << json;
    // The router is named in the fault too, and shown only for status 7.
    EXPECT_NE(json.find("{\"host\":\"s7\",\"port\":87,\"status\":7,\"state\":\"Unknown\",\"fault\":\"Bad router "
                        "10.0.0.1\",\"router\":\"10.0.0.1\",\"seconds_in_state\":0,\"last_poll\":1797045120,"
                        "\"cert_expires\":null,\"cert_days_left\":null,\"timings\":{"
                        "\"resolve_ms\":null,\"connect_ms\":null,\"tls_ms\":null,\"first_byte_ms\":null,"
                        "\"total_ms\":null},\"route_traced\":null,\"maintenance\":null}"),
              std::string::npos)
        << json;
    // The quote and backslash in the host name are escaped in the JSON just as in the metric
    // label.
    EXPECT_NE(json.find("{\"host\":\"we\\\"ird\\\\name\""), std::string::npos) << json;
    // The never-polled server reads Unknown with fault "No data" and a null last poll. The match
    // stops inside timings, which are tested elsewhere.
    EXPECT_NE(json.find("\"host\":\"s3\",\"port\":83,\"status\":3,\"state\":\"Unknown\",\"fault\":\"No data\","
                        "\"router\":\"\",\"seconds_in_state\":0,\"last_poll\":null,\"cert_expires\":null,"
                        "\"cert_days_left\":null,\"timings\":{"),
              std::string::npos)
        << json;
    // The match stops before cert_days_left's figure, which the test does not pin; the expiry
    // itself is the figure given to SetAnswer.
    EXPECT_NE(json.find("{\"host\":\"s8\",\"port\":88,\"status\":8,\"state\":\"Bad\",\"fault\":\"HTTP 503\","
                        "\"router\":\"\",\"seconds_in_state\":0,\"last_poll\":1797045120,\"cert_expires\":1798761600,"
                        "\"cert_days_left\":"),
              std::string::npos)
        << json;
    // Only the good server has these timings: microseconds become milliseconds with three
    // decimals, and the unmeasured TLS phase is null.
    EXPECT_NE(json.find("\"timings\":{\"resolve_ms\":1.200,\"connect_ms\":0.350,\"tls_ms\":null,\"first_byte_ms\":20.000,"
                        "\"total_ms\":35.250},\"route_traced\":null,\"maintenance\":null}"),
              std::string::npos)
        << json;
}

// The vantage's name and its own health, once its network was checked:
// promtool accepts them, and the families appear only when checked.
TEST_F(Endpoints, VantageAndOwnHealthPassPromtool)
{
    if (!HavePromtool()) GTEST_SKIP() << "needs promtool (Debian package prometheus, make deps-test)";
    // A .invalid name never resolves, so the internet check must fail and report 0 for ipv4.
    setenv("FARVIEW_REFERENCE_HOST", "no such host.invalid", 1);  // never answers, sends nothing
    // A name with a hyphen and an underscore, passed through as a label value and checked by
    // promtool below.
    SetVantageName("home-office_2");
    List("s0", 80);
    // Before the network is checked, only the vantage name is reported.
    const std::string before = MetricsText(Time(1797000000));
    EXPECT_NE(before.find("farview_vantage_info{vantage=\"home-office_2\"} 1\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("farview_network_up{"), std::string::npos) << "not checked yet: nothing to tell";
    // The refresh runs inside CaptureLog, and after it the network families appear.
    Kelm::Test::CaptureLog([] { Singleton<NetworkChecker>::Instance()->Refresh(); });
    const std::string metrics = MetricsText(Time(1797000000));
    // Whether the local network counts as up depends on the namespace the test runs in, so either
    // 0 or 1 is accepted.
    EXPECT_TRUE(std::regex_search(metrics, std::regex("\nfarview_network_up\\{family=\"ipv4\"\\} [01]\n")))
        << metrics;
    EXPECT_NE(metrics.find("\nfarview_internet_up{family=\"ipv4\"} 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("family=\"ipv6\""), std::string::npos) << "IPv6 was never asked about";
    m_data.Write("metrics.txt", metrics);
    std::string output;
    EXPECT_EQ(Shell("/usr/bin/promtool check metrics < " + m_data.File("metrics.txt"), output), 0) << output;
    // Cleared so later tests in this process don't inherit the unreachable reference host.
    unsetenv("FARVIEW_REFERENCE_HOST");
}

// The values themselves, without promtool: farview_up is 1 for Good alone,
// and each poll is counted under the status it had, not the server's
// status now.
TEST_F(Endpoints, MetricsValuesForEveryStatus)
{
    // Status 3 is that of a server never polled (no poll sets it).
    for (int status = 0; status < 8; ++status) {
        // s0 to s7 on ports 80 to 87. Status 3 is skipped, so s3 keeps the status of a server
        // never polled.
        SharedPtr<Server> server = List("s" + std::to_string(status), 80 + status);
        if (status != PollSample::KELM_NO_DATA) server->SetStatus(status, Time(1797045120), 0);
    }
    SharedPtr<Server> changed = List("changed", 90);
    PollSample good;
    good.m_time = Time(1797045000);
    good.m_status = PollSample::KELM_GOOD;
    // Three good polls, then one down poll, then the status is set to bad router without counting
    // a poll. The counts must therefore show 3 under status 0 and 1 under 2, nothing under 7, and
    // farview_up must be 0 because the current status is 7.
    for (int k = 0; k < 3; ++k) changed->CountPoll(good);
    PollSample down = good;
    down.m_status = PollSample::KELM_SERVER_DOWN;
    changed->CountPoll(down);
    changed->SetStatus(PollSample::KELM_BAD_ROUTER, Time(1797045120), 0x0A000001);

    const std::string metrics = MetricsText(Time(1797000000));
    for (int status = 0; status < 8; ++status) {
        const std::string line = "farview_up{host=\"s" + std::to_string(status) + "\",port=\"" +
                                 std::to_string(80 + status) + "\"} " + (status == 0 ? "1" : "0") + "\n";
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    EXPECT_NE(metrics.find("farview_up{host=\"changed\",port=\"90\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("farview_polls_total{host=\"changed\",port=\"90\",status=\"0\"} 3\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("farview_polls_total{host=\"changed\",port=\"90\",status=\"2\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("farview_polls_total{host=\"changed\",port=\"90\",status=\"7\"}"), std::string::npos)
        << "no poll of status 7 was counted";
}

// When a host's route was traced shows in /servers.json once it is known.
TEST_F(Endpoints, ServersJsonSaysWhenTheRouteWasTraced)
{
    // A route kept from an earlier run is known from the start.
    m_data.Write("routes.txt", "// routes.txt\n// File version follows on next line.\n11\n\nrouted\t1797040000\t10.0.0.1 "
                               "10.0.0.2\n");
    // routes.txt is written before any server is listed. "routed" matches its one line; "unrouted"
    // has no line and shows null.
    List("routed", 80);
    List("unrouted", 80);
    const std::string json = ServersJsonText();
    EXPECT_NE(json.find("\"host\":\"routed\",\"port\":80,"), std::string::npos) << json;
    EXPECT_NE(json.find(",\"route_traced\":1797040000,\"maintenance\":null}"), std::string::npos) << json;
    EXPECT_NE(json.find(",\"route_traced\":null,\"maintenance\":null}"), std::string::npos) << json;
}

// A host name kept in server.txt may hold any bytes: UTF-8 passes through,
// anything else becomes U+FFFD, and the whole stays valid JSON.
TEST_F(Endpoints, ServersJsonPassesUtf8AndReplacesOtherBytes)
{
    // A valid two-byte UTF-8 sequence, expected back unchanged.
    List("caf\xc3\xa9.example", 80);
    // A lone byte 0xE9 with no continuation byte is not UTF-8. It is expected to come back as the
    // three bytes EF BF BD, the UTF-8 form of U+FFFD.
    List("caf\xe9.example", 81);
    const std::string json = ServersJsonText();
    EXPECT_NE(json.find("{\"host\":\"caf\xc3\xa9.example\",\"port\":80,"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"host\":\"caf\xef\xbf\xbd.example\",\"port\":81,"), std::string::npos) << json;
    m_data.Write("servers.json", json);
    std::string output;
    // Reading with encoding utf-8 fails on any invalid byte, so a pass proves the whole file is
    // valid UTF-8 and the hosts decode as expected.
    EXPECT_EQ(Shell("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                    "assert [s[\"host\"] for s in d] == [\"caf\\u00e9.example\", \"caf\\ufffd.example\"]' " +
                        m_data.File("servers.json"),
                    output),
              0)
        << output << "\n"
        << json;
}

TEST(AddPort, HostAndPortFromTheForm)
{
    // One form value with the expected split: whether it is accepted, the host, the port text as
    // typed, and the port number when accepted.
    struct Case {
        const char* field;
        bool ok;
        const char* host;
        const char* portText;
        int port;
    } cases[] = {
        {"alpha", true, "alpha", "80", 80},
        {"alpha:8443", true, "alpha", "8443", 8443},
        {"alpha%3A8443", true, "alpha", "8443", 8443},
        {"10.0.0.1%3a1", true, "10.0.0.1", "1", 1},
        {"alpha:65535", true, "alpha", "65535", 65535},
        {"alpha:0", false, "alpha", "0", 0},
        {"alpha:70000", false, "alpha", "70000", 0},
        {"alpha:", false, "alpha", "", 0},
        {"alpha:x", false, "alpha", "x", 0},
        {"alpha:008080", false, "alpha", "008080", 0},
    };
    // Covers a missing port (80 is assumed), a colon sent percent-encoded in either case, both
    // ends of the range, and refusals for 0, over 65535, empty, non-digit and leading zeros.
    for (const Case& c : cases) {
        std::string host;
        std::string portText;
        // Starts at -1. For a refused field the check below compares port with itself, so only the
        // host and port text are checked there.
        int port = -1;
        EXPECT_EQ(SplitHostAndPort(c.field, host, portText, port), c.ok) << c.field;
        EXPECT_EQ(host, c.host) << c.field;
        EXPECT_EQ(portText, c.portText) << c.field;
        EXPECT_EQ(port, c.ok ? c.port : port) << c.field;
    }
}

TEST_F(Endpoints, BadPortsAreRefusedWithAReason)
{
    // Each refused field gets the same sorry page with the range rule, whatever the reason.
    for (const char* field : {"alpha:0", "alpha:70000", "alpha:", "alpha:x"}) {
        const std::string page = AddServerPost({{"server", field}});
        EXPECT_NE(page.find("I'm sorry, that server could not be added.<br>\nA port is a whole number from 1 to "
                            "65535.<br><br>"),
                  std::string::npos)
            << page;
    }
    // None of the four refused fields added a server.
    EXPECT_TRUE(Singleton<ServerManager>::Instance()->GetServers().empty());
    // With the colon percent-encoded and the submit field present, the server is added on port
    // 8443.
    const std::string added = AddServerPost({{"server", "alpha%3A8443"}, {"submit", "Add+Server"}});
    EXPECT_NE(added.find("<b>Add Server alpha port 8443</b><br>This server was successfully added."), std::string::npos)
        << added;
    ASSERT_EQ(Singleton<ServerManager>::Instance()->GetServers().size(), 1u);
    EXPECT_EQ(Singleton<ServerManager>::Instance()->GetServers()[0]->GetPort(), 8443);
}

TEST(EndpointsDaemon, AddedWithAPortPolledThereAndShownAlike)
{
    // A poll interval of two seconds, so the new server is polled within seconds of being added.
    START_DAEMON(daemon, .serverList = "", .pollInterval = "2");
    // Inside the daemon's namespace: "alpha" is 127.0.0.1 there.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(8443);
    // The fixed port 8443 must be free in the namespace; a bind failure stops the test before
    // anything is added.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);

    check.Post("/add.fv", "server=alpha%3A8443&submit=Add+Server", [&](const std::string& t) {
        return Kelm::Test::ExpectedHeader(false, app, t) +
               "<b>Add Server alpha port 8443</b><br>This server was successfully added.\n" + Kelm::Test::BACK_TO_LIST +
               Kelm::Test::ExpectedFooter();
    });
    // The new server is polled at the next grid time, on its own port.
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] {
        // The list row reads Good once a poll has connected to the listener on 8443, which proves
        // the poll used the port given rather than 80.
        return Kelm::Test::ListRowState(Kelm::Test::BodyOf(daemon.Get("/index.html")), "alpha", 8443) == "Good|";
    })) << Kelm::Test::BodyOf(daemon.Get("/index.html"));
    // Closed once the server is Good; later steps only read what that poll stored.
    close(listener);

    // The status is set a moment before the poll's timings are stored.
    std::string metrics;
    EXPECT_TRUE(Kelm::Test::WaitUntil([&] {
        // The raw response, headers included, so the content type can be checked below.
        metrics = daemon.Get("/metrics");
        return metrics.find("port=\"8443\",phase=\"total\"}") != std::string::npos;
    })) << metrics;
    // The content type of the Prometheus text format, version 0.0.4.
    EXPECT_NE(metrics.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(metrics.find("farview_up{host=\"alpha\",port=\"8443\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("farview_status{host=\"alpha\",port=\"8443\"} 0\n"), std::string::npos) << metrics;
    const std::string json = daemon.Get("/servers.json");
    EXPECT_NE(json.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(json.find("{\"host\":\"alpha\",\"port\":8443,\"status\":0,\"state\":\"Good\",\"fault\":\"\""),
              std::string::npos)
        << json;
    // A trailing slash is not accepted as /metrics.
    EXPECT_EQ(Kelm::Test::StatusOf(daemon.Get("/metrics/")), 404) << "exact paths only";

    // The poll's own timings: the TCP probe measured the name, the
    // connection and the whole, and not TLS or a first byte.
    for (const char* phase : {"resolve", "connect", "total"}) {
        // Seconds with exactly six decimals for each phase the TCP probe measured.
        EXPECT_TRUE(std::regex_search(metrics, std::regex(std::string("farview_probe_duration_seconds\\{host=\"alpha\","
                                                                      "port=\"8443\",phase=\"") +
                                                          phase + "\"\\} \\d+\\.\\d{6}\n")))
            << phase << "\n"
            << metrics;
    }
    // The same poll in milliseconds with three decimals. TLS and first byte are null because a
    // plain TCP probe has neither.
    EXPECT_TRUE(std::regex_search(json, std::regex("\"timings\":\\{\"resolve_ms\":\\d+\\.\\d{3},\"connect_ms\":\\d+\\.\\d{3},"
                                                   "\"tls_ms\":null,\"first_byte_ms\":null,\"total_ms\":\\d+\\.\\d{3}\\}")))
        << json;
    // The poll carries its grid time, which the coarse clock of the page
    // may not have reached for a few milliseconds after the tick.
    const std::regex timedPolls("<b>Last 24 hours</b><br><img src=\"[^\"]+\"><br><table[^>]*><tr>"
                                "<td><b>Polls timed</b>.*?</tr><tr><td>[1-9]");
    std::string timing;
    EXPECT_TRUE(Kelm::Test::WaitUntil([&] {
        timing = daemon.Get("/timing-alpha-8443.html");
        return std::regex_search(timing, timedPolls);
    })) << timing;
    // Only now is the status checked, once the page shows a timed poll.
    EXPECT_EQ(Kelm::Test::StatusOf(timing), 200);
    EXPECT_NE(timing.find("<b>Response times for alpha port 8443</b>"), std::string::npos) << timing;

    // An orderly stop writes the pending timings beside the samples, one
    // record per poll, carrying the samples' grid times.
    ASSERT_EQ(daemon.Process().Stop(SIGTERM), 0);
    const std::string samples = Kelm::Test::ReadFile(daemon.Data().File("v1.0-alpha-8443.dat"));
    const std::string timings = Kelm::Test::ReadFile(daemon.Data().File("v1.0-alpha-8443.timing"));
    ASSERT_GT(samples.size(), 0u);
    // Timing records are 24 bytes and samples 16. For example, three samples make 48 bytes and
    // need 72 bytes of timings.
    ASSERT_EQ(timings.size() / 24, samples.size() / 16);
    ASSERT_EQ(timings.size() % 24, 0u);
    for (size_t i = 0; i < samples.size() / 16; ++i) {
        // The first four bytes of each timing record must equal those of the matching sample, the
        // poll's grid time.
        EXPECT_EQ(timings.substr(i * 24, 4), samples.substr(i * 16, 4)) << "record " << i;
    }
}

}  // namespace
}  // namespace Kelm
