// Two vantage points, a real Prometheus and a real Alertmanager, all in
// network namespaces the test builds:
//
//     A --- hub --- B --- target
//
// Daemon A watches from A, daemon B from B; the hub runs Prometheus (the
// shipped rules, scraping both every second), Alertmanager (the example
// configuration, no cluster) and a webhook receiver for its notifications.
// B drops what A sends to the target, so the target is reachable from B
// only. Then, each step read from the APIs within 60 s:
//   1. down from A only: FarviewDownFromSome, no FarviewDownEverywhere;
//   2. the target stopped: FarviewDownEverywhere, one notification, both
//      daemons' FarviewServerDown inhibited;
//   3. A's path to its reference host cut: FarviewVantageCutOff{vantage="A"}
//      and A's server alerts inhibited.
//
// The test's copies of the shipped files differ from them by substitutions
// only: every `for:` of the rules becomes 0s (sed 's/^\( *for: \).*/\10s/'),
// Alertmanager's group_wait and group_interval become 1s, and the example
// scrape configuration is replaced by one naming the two daemons. Every
// process runs inside the namespaces and is stopped by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::NetnsTopology;
using Kelm::Test::RunCommand;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

constexpr auto STEP = std::chrono::seconds(60);
constexpr int A = 0, HUB = 1, B = 2;
const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";
const std::string DEPLOY = std::string(FARVIEW_SOURCE_DIR) + "/deploy/prometheus/";

bool HaveTools()
{
    return access("/usr/bin/prometheus", X_OK) == 0 && access("/usr/bin/prometheus-alertmanager", X_OK) == 0 &&
           access("/usr/bin/python3", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0;
}

class VantagesEndToEnd : public testing::Test {
protected:
    // GET of a URL from inside the hub; the parsed JSON, or null.
    Json Get(const std::string& url)
    {
        const Kelm::Test::CommandResult result = m_net->Run(
            HUB, {"/usr/bin/python3", "-c",
                  "import sys,urllib.request;print(urllib.request.urlopen(sys.argv[1],timeout=5).read().decode())",
                  url});
        if (result.status != 0) return nullptr;
        return Json::parse(result.output, nullptr, false);
    }

    // Prometheus's firing alerts by name.
    std::vector<Json> Firing(const std::string& alertname)
    {
        std::vector<Json> found;
        const Json answer = Get("http://127.0.0.1:9090/api/v1/alerts");
        if (!answer.is_object() || !answer.contains("data")) return found;
        for (const Json& alert : answer["data"]["alerts"]) {
            if (alert["labels"].value("alertname", "") == alertname && alert.value("state", "") == "firing") {
                found.push_back(alert);
            }
        }
        return found;
    }

    // Alertmanager's alert of that name (and vantage, when given); null when
    // it has none.
    Json Alertmanager(const std::string& alertname, const std::string& vantage = "")
    {
        const Json alerts = Get("http://127.0.0.1:9093/api/v2/alerts");
        if (!alerts.is_array()) return nullptr;
        for (const Json& alert : alerts) {
            if (alert["labels"].value("alertname", "") == alertname &&
                (vantage.empty() || alert["labels"].value("vantage", "") == vantage)) {
                return alert;
            }
        }
        return nullptr;
    }

    static bool Suppressed(const Json& alert)
    {
        return alert.is_object() && alert["status"]["state"] == "suppressed" &&
               !alert["status"]["inhibitedBy"].empty();
    }

    // The notifications the receiver got that hold alertname firing.
    size_t Notifications(const std::string& alertname)
    {
        size_t count = 0;
        for (const std::string& line : Split(Kelm::Test::ReadFile(m_work.File("notifications.json")), '\n')) {
            const Json entry = Json::parse(line, nullptr, false);
            if (!entry.is_object() || !entry.contains("body")) continue;
            const Json body = Json::parse(entry["body"].get<std::string>(), nullptr, false);
            if (!body.is_object()) continue;
            for (const Json& alert : body["alerts"]) {
                if (alert["labels"].value("alertname", "") == alertname && alert["status"] == "firing") {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }

    std::unique_ptr<Daemon> StartFarview(int node, const std::string& vantage, const std::string& reference,
                                         const std::string& alertmanager)
    {
        TempDir& app = node == A ? m_appA : m_appB;
        TempDir& data = node == A ? m_dataA : m_dataB;
        app.Write("fv.cfg", CONFIG_HEADER + "vantage " + vantage + "\nalert_after 1\nalertmanager_url " +
                                alertmanager + "\n");
        data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n1\n" + m_target +
                                     "\n8080\n");
        auto daemon = std::make_unique<Daemon>(Daemon::Options{
            .arguments = {"8080"},
            .environment = {{"FARVIEW_POLL_INTERVAL", "2"},
                            {"FARVIEW_REFERENCE_HOST", reference},
                            {"FARVIEW_NETWORK_CHECK_PERIOD", "1"}},
            .appDir = app.Path(),
            .dataDir = data.Path(),
            .netns = m_net->Namespace(node)});
        EXPECT_TRUE(daemon->WaitForOutput("Listening on port 8080")) << daemon->Output();
        return daemon;
    }

    std::unique_ptr<NetnsTopology> m_net;
    std::string m_target;
    TempDir m_work, m_appA, m_dataA, m_appB, m_dataB;
};

TEST_F(VantagesEndToEnd, DownFromSomeThenEverywhereThenACutOffVantage)
{
    KELM_REQUIRE_ROOT("builds network namespaces");
    if (!HaveTools()) GTEST_SKIP() << "needs Debian's prometheus, prometheus-alertmanager and nftables (make deps-test)";
    m_net = std::make_unique<NetnsTopology>(2);
    ASSERT_TRUE(m_net->IsReady()) << m_net->GetError();
    const int TARGET = m_net->TargetNode();
    m_target = m_net->AddressText(TARGET);
    const std::string hubFromA = m_net->AddressText(HUB);  // 10.77.0.2
    const std::string hubFromB = "10.77.1.1";
    const std::string addressA = m_net->AddressText(A);
    const std::string addressB = m_net->AddressText(B);

    // The target listens; B forwards nothing from A to it.
    const int listener = Kelm::Test::ListenIn(m_net->Namespace(TARGET), 8080);
    ASSERT_GE(listener, 0);
    Kelm::Test::CommandResult nft =
        m_net->Run(B, {"/usr/sbin/nft", "-f", "-"},
                   "table inet fvtest {\n chain forward {\n  type filter hook forward priority 0;\n  ip saddr " +
                       addressA + " ip daddr " + m_target + " drop\n }\n}\n");
    ASSERT_EQ(nft.status, 0) << nft.output;

    // The shipped files, as the description above says.
    Kelm::Test::CommandResult copy = RunCommand(
        {"/bin/sh", "-c",
         "sed 's/^\\( *for: \\).*/\\10s/' " + DEPLOY + "farview.rules.yml > " + m_work.File("rules.yml") +
             " && sed -e 's/group_wait: .*/group_wait: 1s/' -e 's/group_interval: .*/group_interval: 1s/' " + DEPLOY +
             "alertmanager.yml > " + m_work.File("alertmanager.yml")});
    ASSERT_EQ(copy.status, 0) << copy.output;
    ASSERT_EQ(Kelm::Test::Occurrences(Kelm::Test::ReadFile(m_work.File("rules.yml")), "for: 0s"), 3u);
    m_work.Write("prometheus.yml", "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                   "rule_files: [" + m_work.File("rules.yml") + "]\n"
                                   "alerting: {alertmanagers: [{static_configs: [{targets: ['127.0.0.1:9093']}]}]}\n"
                                   "scrape_configs:\n  - job_name: farview\n    static_configs:\n"
                                   "      - targets: ['" + addressA + ":8080', '" + addressB + ":8080']\n");

    const std::string hub = m_net->Namespace(HUB);
    Daemon receiver({.arguments = {FARVIEW_SOURCE_DIR "/tests/support/receivers.py", "http", "5001",
                                   m_work.File("notifications.json")},
                     .netns = hub,
                     .binary = "/usr/bin/python3"});
    Daemon alertmanager({.arguments = {"--config.file=" + m_work.File("alertmanager.yml"),
                                       "--storage.path=" + m_work.File("alertmanager-data"),
                                       "--cluster.listen-address=", "--web.listen-address=:9093"},
                         .netns = hub,
                         .binary = "/usr/bin/prometheus-alertmanager"});
    // Alertmanager takes the daemons' posts on the hub's addresses; Prometheus
    // listens on the hub's loopback only.
    Daemon prometheus({.arguments = {"--config.file=" + m_work.File("prometheus.yml"),
                                     "--storage.tsdb.path=" + m_work.File("prometheus-data"),
                                     "--web.listen-address=127.0.0.1:9090"},
                       .netns = hub,
                       .binary = "/usr/bin/prometheus"});
    ASSERT_TRUE(alertmanager.WaitForOutput("Listening", STEP)) << alertmanager.Output();
    ASSERT_TRUE(prometheus.WaitForOutput("Server is ready to receive web requests.", STEP)) << prometheus.Output();

    // A's reference host is B, B's the hub: both answer until step 3.
    auto farviewA = StartFarview(A, "A", addressB, "http://" + hubFromA + ":9093");
    auto farviewB = StartFarview(B, "B", hubFromA, "http://" + hubFromB + ":9093/");

    // 1. Down from A only.
    ASSERT_TRUE(WaitUntil([&] { return !Firing("FarviewDownFromSome").empty(); }, STEP))
        << farviewA->Output() << prometheus.Output();
    EXPECT_TRUE(Firing("FarviewDownEverywhere").empty());
    EXPECT_EQ(Firing("FarviewDownFromSome")[0]["labels"]["host"], m_target);

    // 2. The target stopped: down everywhere, the per-vantage alerts muted.
    close(listener);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !Firing("FarviewDownEverywhere").empty() && Suppressed(Alertmanager("FarviewServerDown", "A")) &&
                   Suppressed(Alertmanager("FarviewServerDown", "B")) && Notifications("FarviewDownEverywhere") > 0;
        },
        STEP))
        << Get("http://127.0.0.1:9093/api/v2/alerts").dump() << farviewB->Output();
    EXPECT_EQ(Notifications("FarviewDownEverywhere"), 1u);

    // 3. A cut off from its reference host: its own alerts are muted.
    nft = m_net->Run(A, {"/usr/sbin/nft", "-f", "-"},
                     "table inet fvcut {\n chain output {\n  type filter hook output priority 0;\n  ip daddr " +
                         addressB + " drop\n }\n}\n");
    ASSERT_EQ(nft.status, 0) << nft.output;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const Json cutOff = Alertmanager("FarviewVantageCutOff", "A");
            return cutOff.is_object() && cutOff["status"]["state"] == "active" &&
                   Firing("FarviewDownEverywhere").empty() && Suppressed(Alertmanager("FarviewServerDown", "A"));
        },
        STEP))
        << Get("http://127.0.0.1:9093/api/v2/alerts").dump() << farviewA->Output();
    EXPECT_EQ(Alertmanager("FarviewVantageCutOff", "A")["labels"]["family"], "ipv4");
    EXPECT_EQ(Notifications("FarviewDownEverywhere"), 1u) << "one notification, never repeated";

    for (Daemon* process : {farviewA.get(), farviewB.get()}) EXPECT_EQ(process->Stop(SIGTERM), 0);
    for (Daemon* process : {&prometheus, &alertmanager, &receiver}) process->Stop(SIGTERM);
}

}  // namespace
}  // namespace Kelm
