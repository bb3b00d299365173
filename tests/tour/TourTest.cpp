// The tour: what an administrator does with the installed package, from
// start to end, in a network of namespaces
//
//     client --- router1 --- router2 --- target
//
// where healthy.test is router1 (a listener on port 80, nothing on 81),
// far.test is the target (a listener on port 80) behind router2, which the
// tour silences, and nosuch.test resolves nowhere. The package's daemon runs
// in the client's namespace as its systemd unit starts it: the unit's
// command, user, group, umask, descriptor limit, capabilities and
// environment, read from the installed unit file (this machine has no
// systemd to start it), plus a short poll grid and a reference host inside
// the network. The servers are added through the form in headless Chromium,
// alerts go to a webhook receiver, and the tour reads every result where an
// administrator would: the pages, the charts, the webhook, the sample files.
//
// It runs against the installed package only: `make tour` builds the
// package, installs it, runs this program with FARVIEW_TOUR_PACKAGE=1 and
// purges the package again.
#include <gd.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "concurrency/Time.h"
#include "monitor/PollSample.h"
#include "monitor/SampleRecord.h"
#include "report/ChartDrawing.h"
#include "tests/support/Browser.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::BodyOf;
using Kelm::Test::Browser;
using Kelm::Test::BrowserStand;
using Kelm::Test::Daemon;
using Kelm::Test::HttpGet;
using Kelm::Test::HttpPost;
using Kelm::Test::ListRowState;
using Kelm::Test::NetnsTopology;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;
using std::chrono::seconds;

constexpr const char* UNIT_FILE = "/lib/systemd/system/farview.service";
constexpr const char* CONFIG_FILE = "/etc/farview/fv.cfg";
constexpr const char* DATA_FOLDER = "/var/lib/farview/";
constexpr int PORT = 8080;       // the package's fv.cfg
constexpr int HOOK_PORT = 9099;  // the webhook receiver, in the client's namespace
constexpr int INTERVAL = 4;      // seconds; the socket time-out is then 1 s
constexpr int CLIENT = NetnsTopology::CLIENT;

using UnitSettings = std::multimap<std::string, std::string>;

// The [Service] settings of a unit file; a key may come more than once.
UnitSettings ServiceSettings(const std::string& path)
{
    UnitSettings settings;
    std::ifstream file(path);
    bool inService = false;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        size_t equals = line.find('=');
        if (inService && equals != std::string::npos) settings.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return settings;
}

std::string Setting(const UnitSettings& unit, const std::string& key)
{
    auto found = unit.find(key);
    return found == unit.end() ? std::string() : found->second;
}

// The daemon as the unit starts it, inside the namespace, with the tour's
// two additions to its environment.
Daemon::Options AsTheUnitStartsIt(const UnitSettings& unit, const std::string& netns)
{
    std::string capability = Setting(unit, "AmbientCapabilities");  // CAP_NET_RAW
    for (char& c : capability) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    capability = capability.substr(capability.find('_') + 1);
    const std::string limit = Setting(unit, "LimitNOFILE");
    // The descriptor limit as the unit sets it, or, in a container that
    // may not raise its hard limit that far, as far as the hard limit goes.
    std::string command =
        "umask " + Setting(unit, "UMask") + " && { ulimit -n " + limit +
        " 2>/dev/null || ulimit -n \"$(ulimit -H -n)\"; } && exec /usr/bin/setpriv --reuid=" + Setting(unit, "User") +
        " --regid=" + Setting(unit, "Group") + " --init-groups" +
        (Setting(unit, "NoNewPrivileges") == "yes" ? " --no-new-privs" : "") + " --inh-caps=-all,+" + capability +
        " --ambient-caps=-all,+" + capability + " --bounding-set=-all,+" + capability + " " +
        Setting(unit, "ExecStart");
    Daemon::Options options{.arguments = {"-c", command}, .netns = netns, .binary = "/bin/sh"};
    for (auto [each, end] = unit.equal_range("Environment"); each != end; ++each) {
        size_t equals = each->second.find('=');
        options.environment[each->second.substr(0, equals)] = each->second.substr(equals + 1);
    }
    options.environment["FARVIEW_POLL_INTERVAL"] = std::to_string(INTERVAL);
    options.environment["FARVIEW_REFERENCE_HOST"] = "reference";
    return options;
}

// A field of /proc/PID/status ("Uid", "CapEff"), as it stands there.
std::string ProcessStatus(pid_t pid, const std::string& field)
{
    std::istringstream status(Kelm::Test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":\t", 0) == 0) return line.substr(field.size() + 2);
    }
    return "";
}

std::string SampleFile(const std::string& name, int port)
{
    return std::string(DATA_FOLDER) + "v1.0-" + name + "-" + std::to_string(port) + ".dat";
}

std::vector<PollSample> ReadSamples(const std::string& path)
{
    std::vector<PollSample> samples;
    std::string bytes = Kelm::Test::ReadFile(path);
    SampleDecoder().Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), samples);
    return samples;
}

// The colours a status is drawn in, as 0xRRGGBB.
int StatusRgb(int status)
{
    gdImagePtr image = gdImageCreateTrueColor(1, 1);
    ColourCache cache;
    int colour = GetStatusColour(cache, image, status);
    gdImageDestroy(image);
    return (gdTrueColorGetRed(colour) << 16) | (gdTrueColorGetGreen(colour) << 8) | gdTrueColorGetBlue(colour);
}

// The colours across the middle of a time-series chart's strip (x 0 to
// 359 at y 50), as 0xRRGGBB; empty when the PNG cannot be read.
std::set<int> StripColours(const std::string& png)
{
    std::set<int> colours;
    gdImagePtr image = gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data()));
    if (image == nullptr) return colours;
    for (int x = 0; x < 360 && x < gdImageSX(image); ++x) {
        int pixel = gdImageGetPixel(image, x, 50);
        colours.insert((gdImageRed(image, pixel) << 16) | (gdImageGreen(image, pixel) << 8) |
                       gdImageBlue(image, pixel));
    }
    gdImageDestroy(image);
    return colours;
}

std::vector<std::string> ChartSources(const std::string& page)
{
    static const std::regex CHART("<img src=\"([^\"]*/chart-[0-9]+-[0-9]+\\.png)\">");
    std::vector<std::string> sources;
    for (std::sregex_iterator at(page.begin(), page.end(), CHART), end; at != end; ++at) sources.push_back((*at)[1]);
    return sources;
}

int CountOf(const std::string& text, const std::string& what)
{
    return static_cast<int>(Kelm::Test::Occurrences(text, what));
}

// The polls of far.test that a daemon's log shows (its connect line comes
// before the diagnosis).
int FarPolls(const std::string& log)
{
    return CountOf(log, " ret val: 1far.test\n") + CountOf(log, " ret val: 0far.test\n");
}

struct Listed {
    std::string name;
    int port;
    std::string typed;  // what the administrator types in the add form
};

const Listed HEALTHY{"healthy.test", 80, "healthy.test"};
const Listed CLOSED{"healthy.test", 81, "healthy.test:81"};
const Listed BAD_NAME{"nosuch.test", 80, "nosuch.test"};
const Listed FAR{"far.test", 80, "far.test"};
const Listed SERVERS[] = {HEALTHY, CLOSED, BAD_NAME, FAR};

class Tour : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("FARVIEW_TOUR_PACKAGE") == nullptr) {
            KELM_SKIP_TEST("runs against the installed package: make tour builds, installs and removes it");
        }
        KELM_REQUIRE_ROOT("builds network namespaces and runs the daemon as its unit does");
        if (std::string missing = Kelm::Test::MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
        ASSERT_EQ(access(UNIT_FILE, R_OK), 0) << UNIT_FILE << " is not installed";

        m_net = std::make_unique<NetnsTopology>(2);
        ASSERT_TRUE(m_net->IsReady()) << m_net->GetError();
        ASSERT_TRUE(m_net->AddHost(CLIENT, "healthy.test", m_net->AddressText(m_net->RouterNode(1))));
        ASSERT_TRUE(m_net->AddHost(CLIENT, "far.test", m_net->AddressText(m_net->TargetNode())));
        ASSERT_TRUE(m_net->AddHost(CLIENT, "reference", m_net->AddressText(m_net->RouterNode(1))));
        ASSERT_TRUE(m_net->Enter(CLIENT)) << m_net->GetError();
        m_healthy = Kelm::Test::ListenIn(m_net->Namespace(m_net->RouterNode(1)), 80);
        m_far = Kelm::Test::ListenIn(m_net->Namespace(m_net->TargetNode()), 80);
        ASSERT_GE(m_healthy, 0);
        ASSERT_GE(m_far, 0);
    }

    void TearDown() override
    {
        if (m_healthy >= 0) close(m_healthy);
        if (m_far >= 0) close(m_far);
    }

    std::string Row(const Listed& server)
    {
        return ListRowState(BodyOf(HttpGet(PORT, "/index.html")), server.name, server.port);
    }

    bool WaitForRow(const Listed& server, const std::string& state, int deadline = 40)
    {
        if (WaitUntil([&] { return Row(server) == state; }, seconds(deadline))) return true;
        ADD_FAILURE() << server.name << " " << server.port << " shows '" << Row(server) << "', wanted '" << state
                      << "'\nlog:\n"
                      << (m_daemon ? m_daemon->Output() : "");
        return false;
    }

    std::string Hooks() { return Kelm::Test::ReadFile(m_hookLog.File("hooks.jsonl")); }

    std::unique_ptr<NetnsTopology> m_net;
    std::unique_ptr<Daemon> m_daemon;
    TempDir m_hookLog;
    int m_healthy = -1;
    int m_far = -1;
};

TEST_F(Tour, WhatAnAdministratorDoes)
{
    // The webhook receiver, then the alert settings in the package's fv.cfg.
    Daemon receiver({.arguments = {std::string(FARVIEW_SOURCE_DIR) + "/tests/support/receivers.py", "http",
                                   std::to_string(HOOK_PORT), m_hookLog.File("hooks.jsonl")},
                     .binary = "/usr/bin/python3"});
    ASSERT_TRUE(WaitUntil(
        [] {
            int probe = Kelm::Test::ConnectLoopback(HOOK_PORT);
            if (probe >= 0) close(probe);
            return probe >= 0;
        },
        seconds(20)))
        << receiver.Output();
    const std::string config = Kelm::Test::ReadFile(CONFIG_FILE);
    ASSERT_NE(config.find("\nport 8080\n"), std::string::npos) << config;
    Kelm::Test::WriteFile(CONFIG_FILE, config + "alert_after 2\nalert_webhook http://127.0.0.1:" +
                                           std::to_string(HOOK_PORT) + "/hook\npublic_url http://127.0.0.1:8080/\n");

    // The administrator's commands read the same fv.cfg as the service.
    const Kelm::Test::CommandResult checked = Kelm::Test::RunCommand({"/usr/bin/farview", "--check-config"});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("Read /usr/share/farview/fv.cfg."), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("\nalert_webhook http://127.0.0.1:" + std::to_string(HOOK_PORT) + "/hook\n"),
              std::string::npos)
        << checked.output;
    Kelm::Test::WriteFile(m_hookLog.File("opener"), "#!/bin/sh\nexit 0\n");
    chmod(m_hookLog.File("opener").c_str(), 0755);
    const Kelm::Test::CommandResult client =
        Kelm::Test::RunCommand({"/usr/bin/env", "BROWSER=" + m_hookLog.File("opener"), "/usr/bin/farview-client"});
    EXPECT_EQ(client.output, "Launch URL: http://localhost:8080/index.html\nLaunch result: 0\n");

    // The daemon, started as the unit starts it, runs as the farview user
    // with CAP_NET_RAW as its only capability.
    const UnitSettings unit = ServiceSettings(UNIT_FILE);
    m_daemon = std::make_unique<Daemon>(AsTheUnitStartsIt(unit, m_net->Namespace(CLIENT)));
    ASSERT_TRUE(m_daemon->WaitForOutput("Listening on port 8080")) << m_daemon->Output();
    const passwd* user = getpwnam("farview");
    ASSERT_NE(user, nullptr);
    const std::string uid = std::to_string(user->pw_uid);
    EXPECT_EQ(ProcessStatus(m_daemon->Pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    const std::string netRawOnly = "0000000000002000";
    for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapBnd"}) {
        EXPECT_EQ(ProcessStatus(m_daemon->Pid(), set), netRawOnly) << set;
    }
    struct stat data {};
    ASSERT_EQ(stat(DATA_FOLDER, &data), 0);
    EXPECT_EQ(data.st_uid, user->pw_uid);

    // The servers, added through the form.
    const uint32_t added = Time().GetSeconds();
    Kelm::Test::BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    const std::string site = "http://127.0.0.1:8080/";
    browser.Open(site + "index.html");
    ASSERT_NE(browser.Source().find("Currently you are not monitoring any servers."), std::string::npos)
        << browser.Source();
    for (const Listed& server : SERVERS) {
        SCOPED_TRACE(server.typed);
        browser.Click(browser.Find("a[href='add.html']"));
        ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='server']").empty(); }, seconds(30)));
        browser.Type(browser.Find("input[name='server']"), server.typed);
        browser.Click(browser.Find("input[type='submit']"));
        // The page source comes JSON-quoted: look for the texts between tags.
        const std::string heading = "Add Server " + server.name + " port " + std::to_string(server.port);
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string page = browser.Source();
                return page.find(heading) != std::string::npos &&
                       page.find("This server was successfully added.") != std::string::npos;
            },
            seconds(30)))
            << browser.Source();
        browser.Click(browser.Find("a[href='index.html']"));
        ASSERT_TRUE(WaitUntil([&] { return !browser.Find("a[href='add.html']").empty(); }, seconds(30)));
    }

    // The first polls: each server's state, and far.test's route traced.
    ASSERT_TRUE(WaitForRow(HEALTHY, "Good|"));
    ASSERT_TRUE(WaitForRow(CLOSED, "Bad|Server down"));
    ASSERT_TRUE(WaitForRow(BAD_NAME, "Unknown|Bad name"));
    ASSERT_TRUE(WaitForRow(FAR, "Good|"));
    const int router2 = m_net->RouterNode(2);
    const std::string router2Address = m_net->AddressText(router2);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string route = BodyOf(HttpGet(PORT, "/route-far.test-80.html"));
            return route.find(router2Address) != std::string::npos || route.find(">router2<") != std::string::npos;
        },
        seconds(40)))
        << BodyOf(HttpGet(PORT, "/route-far.test-80.html"));

    // Router2 goes silent: far.test is blamed on it.
    const uint32_t beforeSilence = Time().GetSeconds();
    ASSERT_TRUE(m_net->SetSilent(router2, true));
    ASSERT_TRUE(WaitForRow(FAR, "Unknown|Bad router " + router2Address, 60));
    browser.Open(site + "index.html");
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Bad router") != std::string::npos; }, seconds(30)));
    Kelm::Test::KeepScreenshot(browser, "tour-server-list.png");

    // The webhook has heard of each fault, and of nothing else.
    const std::vector<std::string> alerts = {
        "healthy.test port 81 is DOWN: Server down",
        "nosuch.test port 80 is UNKNOWN: Bad name",
        "far.test port 80 is UNKNOWN: Bad router " + router2Address,
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string hooks = Hooks();
            for (const std::string& alert : alerts) {
                if (hooks.find(alert) == std::string::npos) return false;
            }
            return true;
        },
        seconds(30)))
        << Hooks();
    EXPECT_EQ(Hooks().find("healthy.test port 80 is"), std::string::npos) << Hooks();

    // The details page of far.test: four pies, each loaded by the browser.
    browser.Open(site + "details-far.test-80.html");
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Details for far.test port 80") != std::string::npos; },
                          seconds(30)));
    std::string widths;
    EXPECT_TRUE(WaitUntil([&] { return !(widths = Kelm::Test::ChartWidths(browser)).empty(); }, seconds(30)));
    EXPECT_TRUE(Kelm::Test::AllLoaded(widths, 4)) << widths;
    Kelm::Test::KeepScreenshot(browser, "tour-details.png");

    // A custom report through its form: the time-series chart and the pie.
    browser.Click(browser.Find("a[href='custom-far.test-80.html']"));
    ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='pie_all']").empty(); }, seconds(30)));
    // Both boxes start ticked: the report is asked as the form comes, and
    // its two charts below show they were.
    Kelm::Test::FillReportDates(browser, beforeSilence, beforeSilence + 86400);
    browser.Click(browser.Find("input[type='submit']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Report for far.test port 80") != std::string::npos; },
                          seconds(30)));
    widths.clear();
    EXPECT_TRUE(WaitUntil([&] { return !(widths = Kelm::Test::ChartWidths(browser)).empty(); }, seconds(30)));
    EXPECT_TRUE(Kelm::Test::AllLoaded(widths, 2)) << widths;
    Kelm::Test::KeepScreenshot(browser, "tour-custom-report.png");

    // Each server's time-series chart over its own history is drawn in the
    // colours of the states it went through.
    const std::map<std::string, std::set<int>> expected = {
        {"healthy.test 80", {PollSample::KELM_GOOD}},
        {"healthy.test 81", {PollSample::KELM_SERVER_DOWN}},
        {"nosuch.test 80", {PollSample::KELM_BAD_NAME}},
        {"far.test 80", {PollSample::KELM_GOOD, PollSample::KELM_BAD_ROUTER}},
    };
    const uint32_t now = Time().GetSeconds();
    for (const Listed& server : SERVERS) {
        const std::string key = server.name + " " + std::to_string(server.port);
        SCOPED_TRACE(key);
        const std::string report =
            BodyOf(HttpPost(PORT, "/report.fv",
                            "time_series=on&name=" + server.name + "&port=" + std::to_string(server.port) +
                                "&timestampFrom=" + std::to_string(added) + "&timestampTo=" + std::to_string(now) +
                                "&submit=Create+Report"));
        const std::vector<std::string> charts = ChartSources(report);
        ASSERT_EQ(charts.size(), 1u) << report;
        std::set<int> wanted;
        for (int status : expected.at(key)) wanted.insert(StatusRgb(status));
        std::set<int> drawn = StripColours(BodyOf(HttpGet(PORT, charts[0])));
        // No data before the first poll, and maybe a sliver after the last.
        drawn.erase(StatusRgb(PollSample::KELM_NO_DATA));
        EXPECT_EQ(drawn, wanted);
    }

    EXPECT_EQ(CountOf(Hooks(), "\n"), static_cast<int>(alerts.size()) + 1) << Hooks();  // and "ready"

    // SIGTERM: every poll's sample is on disk (the daemon keeps up to ten
    // in memory), on the grid. The quick polls take every tick; a poll of
    // far.test that waits for its time-out and then probes the route lasts
    // longer than this short grid, and its next tick passes meanwhile.
    ASSERT_EQ(m_daemon->Stop(SIGTERM), 0) << m_daemon->Output();
    std::map<std::string, std::string> stored;
    for (const Listed& server : SERVERS) {
        const std::string key = server.name + " " + std::to_string(server.port);
        SCOPED_TRACE(key);
        stored[key] = Kelm::Test::ReadFile(SampleFile(server.name, server.port));
        const std::vector<PollSample> samples = ReadSamples(SampleFile(server.name, server.port));
        ASSERT_GE(samples.size(), 2u);
        for (size_t i = 1; i < samples.size(); ++i) {
            const uint32_t step = samples[i].m_time.GetSeconds() - samples[i - 1].m_time.GetSeconds();
            if (server.name == FAR.name) {
                EXPECT_TRUE(step > 0 && step % INTERVAL == 0) << i << ": " << step;
            } else {
                EXPECT_EQ(step, static_cast<uint32_t>(INTERVAL)) << i;
            }
        }
    }
    // Every connection far.test's polls made (logged before the diagnosis)
    // has its sample, but for one still being diagnosed at the stop.
    const int farPolls = FarPolls(m_daemon->Output());
    const int farSamples = static_cast<int>(ReadSamples(SampleFile("far.test", 80)).size());
    EXPECT_LE(farSamples, farPolls);
    EXPECT_GE(farSamples, farPolls - 1);

    // The restart: the history is kept, and new polls are added after it.
    // The traced route is kept too: with router2 still silent, far.test is
    // blamed on it again, and its outage, already told, is not told again.
    m_daemon = std::make_unique<Daemon>(AsTheUnitStartsIt(unit, m_net->Namespace(CLIENT)));
    ASSERT_TRUE(m_daemon->WaitForOutput("Listening on port 8080")) << m_daemon->Output();
    EXPECT_TRUE(WaitForRow(CLOSED, "Bad|Server down"));
    EXPECT_TRUE(WaitForRow(FAR, "Unknown|Bad router " + router2Address));
    // Two polls of a new status confirm it, and its alert leaves well within
    // the next interval: by far.test's third poll every alert has gone out.
    ASSERT_TRUE(WaitUntil([&] { return FarPolls(m_daemon->Output()) >= 3; }, seconds(60))) << m_daemon->Output();
    ASSERT_EQ(m_daemon->Stop(SIGTERM), 0) << m_daemon->Output();
    for (const Listed& server : SERVERS) {
        const std::string key = server.name + " " + std::to_string(server.port);
        SCOPED_TRACE(key);
        const std::string after = Kelm::Test::ReadFile(SampleFile(server.name, server.port));
        EXPECT_EQ(after.substr(0, stored[key].size()), stored[key]) << "the history before the restart changed";
        EXPECT_GE(after.size(), stored[key].size() + 2 * SAMPLE_RECORD_SIZE);
        const std::vector<PollSample> samples = ReadSamples(SampleFile(server.name, server.port));
        for (size_t i = 1; i < samples.size(); ++i) {
            EXPECT_LT(samples[i - 1].m_time.GetSeconds(), samples[i].m_time.GetSeconds()) << i;
        }
    }
    // The outages that went on are not told again.
    const std::string hooks = Hooks();
    EXPECT_EQ(CountOf(hooks, "healthy.test port 81 is"), 2) << hooks;  // its text and content
    EXPECT_EQ(CountOf(hooks, "nosuch.test port 80 is"), 2) << hooks;
    EXPECT_EQ(CountOf(hooks, "far.test port 80 is"), 2) << hooks;
}

}  // namespace
}  // namespace Kelm
