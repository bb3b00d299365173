// The Alertmanager channel against receivers on loopback: the JSON of its
// alerts (labels, annotations, startsAt, endsAt), the feed's rounds (every
// firing alert each round, the resolve when one ends, nothing when nothing
// fires), several URLs, the bearer token, a refused and a silent
// Alertmanager (logged once per outage, delaying no other URL), and TLS
// with and without the administrator's CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "alert/AlertService.h"
#include "alert/AlertmanagerFeed.h"
#include "foundation/Json.h"
#include "monitor/PollSample.h"
#include "tests/alert/AlertTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::WebhookReceiver;

constexpr uint32_t TICK = 1797045120;  // 2026-12-12 03:12:00 UTC
const AlertmanagerSource SOURCE{"office-2", "https://farview.example.test/"};

ServerFacts DownFacts()
{
    return ServerFacts{PollSample::KELM_BAD_ROUTER, 0x0A4D0102, IpAddress(), TimePeriod(0), 0, TICK, {}, PollTimings(),
                       0, 0};
}

// A loopback port that takes connections and never answers them.
class SilentPort {
public:
    SilentPort()
    {
        m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_descriptor, 16), 0);
        getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentPort() { close(m_descriptor); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_descriptor = -1;
    int m_port = 0;
};

std::string BaseUrl(const WebhookReceiver& receiver)
{
    return "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/am";
}

TEST(Alertmanager, TheAlertsInTheApisShape)
{
    AlertmanagerAlert down = ServerDownAlert(SOURCE, "alpha", 8443, DownFacts(), Time(TICK));
    down.endsAt = Time(TICK + 360);
    AlertmanagerAlert cutOff = VantageCutOffAlert(SOURCE, "ipv4", true, Time(TICK + 5));
    AlertmanagerAlert certificate = CertificateAlert(SOURCE, "alpha", 8443, TICK + 6 * 86400 + 10, Time(TICK));
    const Json body = Json::parse(AlertmanagerBody({down, cutOff, certificate, TestAlert(SOURCE, Time(TICK))}));
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body[0]["labels"], Json::parse(R"({"alertname":"FarviewServerDown","host":"alpha","port":"8443",
                                                   "vantage":"office-2","severity":"critical"})"));
    EXPECT_EQ(body[0]["annotations"],
              Json::parse(R"j({"state":"Unknown","fault":"Bad router 10.77.1.2","router":"10.77.1.2",
                  "summary":"alpha port 8443 is UNKNOWN: Bad router 10.77.1.2 (since 03:12:00 UTC)",
                  "details_url":"https://farview.example.test/details-alpha-8443.html"})j"));
    EXPECT_EQ(body[0]["startsAt"], "2026-12-12T03:12:00Z");
    EXPECT_EQ(body[0]["endsAt"], "2026-12-12T03:18:00Z");
    EXPECT_EQ(body[1]["labels"], Json::parse(R"({"alertname":"FarviewVantageCutOff","vantage":"office-2",
                                                   "severity":"warning","family":"ipv4"})"));
    EXPECT_EQ(body[1]["annotations"]["fault"], "No Internet");
    EXPECT_EQ(body[2]["labels"]["alertname"], "FarviewCertificateExpiring");
    EXPECT_EQ(body[2]["annotations"]["days_left"], "7");
    EXPECT_EQ(body[3]["labels"], Json::parse(R"({"alertname":"FarviewTest","vantage":"office-2","severity":"info"})"));
    EXPECT_EQ(body[3]["endsAt"], "2026-12-12T03:13:00Z") << "the test alert ends a minute on";
}

// Round by round: what fires is posted every round with endsAt three
// intervals on and the first startsAt; what ended is posted once with
// endsAt now; an empty round posts nothing.
TEST(Alertmanager, EveryRoundPostsWhatFiresAndOnceWhatEnded)
{
    WebhookReceiver first;
    WebhookReceiver second;
    std::vector<AlertmanagerAlert> firing;
    SharedPtr<AlertmanagerNotifier> notifier(
        new AlertmanagerNotifier({BaseUrl(first), BaseUrl(second) + "/"}, "t0ken", "", SOURCE));
    AlertmanagerFeed feed(notifier, [&](const Time&) { return firing; }, TimePeriod(120), std::chrono::seconds(10));

    firing = {ServerDownAlert(SOURCE, "alpha", 80, DownFacts(), Time(TICK))};
    feed.PostRound(Time(TICK + 240));
    firing = {ServerDownAlert(SOURCE, "alpha", 80, DownFacts(), Time(TICK + 120)),
              VantageCutOffAlert(SOURCE, "ipv4", false, Time(TICK + 360))};
    feed.PostRound(Time(TICK + 360));
    firing = {};
    feed.PostRound(Time(TICK + 480));
    EXPECT_TRUE(feed.PostRound(Time(TICK + 600)).empty()) << "nothing fires, nothing ended";

    for (WebhookReceiver* receiver : {&first, &second}) {
        ASSERT_TRUE(receiver->WaitForPosts(3));
        const std::vector<std::string> bodies = receiver->Bodies();
        ASSERT_EQ(bodies.size(), 3u) << "each URL gets every post";
        const Json round1 = Json::parse(bodies[0]);
        const Json round2 = Json::parse(bodies[1]);
        const Json round3 = Json::parse(bodies[2]);
        ASSERT_EQ(round1.size(), 1u);
        EXPECT_EQ(round1[0]["endsAt"], "2026-12-12T03:22:00Z");
        ASSERT_EQ(round2.size(), 2u);
        EXPECT_EQ(round2[0]["labels"]["alertname"], "FarviewServerDown");
        EXPECT_EQ(round2[0]["startsAt"], "2026-12-12T03:12:00Z") << "the first startsAt stays";
        EXPECT_EQ(round2[0]["endsAt"], "2026-12-12T03:24:00Z");
        EXPECT_EQ(round2[1]["labels"]["alertname"], "FarviewVantageCutOff");
        EXPECT_EQ(round2[1]["annotations"]["fault"], "No network");
        ASSERT_EQ(round3.size(), 2u) << "both ended: each posted once more";
        for (const Json& alert : round3) EXPECT_EQ(alert["endsAt"], "2026-12-12T03:20:00Z") << alert;
        for (const std::string& head : receiver->Heads()) {
            EXPECT_EQ(head.rfind("POST /am/api/v2/alerts HTTP/1.1\r\n", 0), 0u) << head;
            EXPECT_NE(head.find("\r\nAuthorization: Bearer t0ken\r\n"), std::string::npos) << head;
            EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
        }
    }
}

// A refused URL and a silent one: each failure is logged once per outage
// and never repeated later, the post to the working URL is not held back,
// and the round ends within the post's time-out.
TEST(Alertmanager, RefusedAndSilentUrlsDelayNoOther)
{
    WebhookReceiver working;
    SilentPort silent;
    const std::string refused = "http://farview:secret@127.0.0.1:" + std::to_string(Kelm::Test::FreePort()) + "/";
    SharedPtr<AlertmanagerNotifier> notifier(
        new AlertmanagerNotifier({silent.Url(), refused, BaseUrl(working)}, "", "", SOURCE, 2));
    const std::vector<AlertmanagerAlert> firing = {TestAlert(SOURCE, Time(TICK))};
    AlertmanagerFeed feed(notifier, [&](const Time&) { return firing; }, TimePeriod(2), std::chrono::seconds(10));

    std::string log = Kelm::Test::CaptureLog([&] {
        const auto start = std::chrono::steady_clock::now();
        auto round = std::async(std::launch::async, [&] { feed.PostRound(Time(TICK)); });
        EXPECT_TRUE(working.WaitForPosts(1, std::chrono::milliseconds(1500)))
            << "the working URL waited for the silent one";
        round.get();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "the post's time-out holds";
        feed.PostRound(Time(TICK + 2));
    });
    EXPECT_EQ(working.Bodies().size(), 2u);
    EXPECT_EQ(Kelm::Test::Occurrences(log, "ALERT: alertmanager "), 2u) << log;
    EXPECT_NE(log.find("ALERT: alertmanager http://***@127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Operation timed out after "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "credentials are never logged";
}

TEST(Alertmanager, TlsTrustsTheSystemsCasAndTheAdministratorsFile)
{
    if (!Kelm::Test::HavePythonReceivers()) GTEST_SKIP() << "needs Debian's python3-aiosmtpd (make deps-test)";
    Kelm::Test::TempDir certificates;
    std::string error;
    ASSERT_TRUE(Kelm::Test::MakeTestCertificates(certificates.Path(), error)) << error;
    const int port = Kelm::Test::FreePort();
    Kelm::Test::ScriptReceiver receiver("https", port, certificates.File("server.pem"),
                                        certificates.File("server.key"));
    ASSERT_TRUE(receiver.IsReady()) << receiver.Output();
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    const AlertBatch test{{Alert()}};

    EXPECT_FALSE(AlertmanagerNotifier({url}, "", "", SOURCE).Send(test, error)) << "an untrusted certificate";
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_TRUE(AlertmanagerNotifier({url}, "", certificates.File("ca.pem"), SOURCE).Send(test, error)) << error;
    ASSERT_TRUE(receiver.WaitForEntries(1)) << receiver.Output();
    EXPECT_NE(receiver.Entries().at(0).find("\"path\": \"/api/v2/alerts\""), std::string::npos);
    EXPECT_NE(receiver.Entries().at(0).find("FarviewTest"), std::string::npos);
}

TEST(Alertmanager, TestAlertGoesToEveryUrl)
{
    WebhookReceiver first;
    WebhookReceiver second(500);
    AlertSettings settings;
    settings.alertmanagerUrls = {BaseUrl(first)};
    std::vector<std::string> lines;
    EXPECT_TRUE(SendTestAlert(settings, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"alertmanager: delivered"});
    ASSERT_EQ(first.Bodies().size(), 1u);
    EXPECT_EQ(Json::parse(first.Bodies()[0])[0]["labels"]["alertname"], "FarviewTest");

    settings.alertmanagerUrls.push_back(BaseUrl(second));
    lines.clear();
    EXPECT_FALSE(SendTestAlert(settings, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"alertmanager: failed: " + BaseUrl(second) +
                                              ": Alertmanager answered HTTP 500"});
}

}  // namespace
}  // namespace Kelm
