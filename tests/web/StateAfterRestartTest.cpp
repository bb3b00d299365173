// A server's time in its state survives a restart: the daemon starts with
// sample files whose last hour is one outage, and once the first poll finds
// the server still down, the list page, the board, /servers.json and
// farview_state_seconds all count from the start of that outage, not from
// the start of the daemon. A gap of three intervals in the file (the daemon
// was off) starts the run after it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "concurrency/Time.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::WaitUntil;

constexpr uint32_t INTERVAL = 20;

// Samples of one status every interval over [from, to], leaving out those
// inside a gap.
std::string Samples(uint32_t from, uint32_t to, int status, uint32_t gapFrom = 0, uint32_t gapTo = 0)
{
    std::string bytes;
    for (uint32_t t = from; t <= to; t += INTERVAL) {
        if (t > gapFrom && t < gapTo) continue;
        PollSample sample;
        sample.m_time = Time(t);
        sample.m_status = status;
        unsigned char record[SAMPLE_RECORD_SIZE];
        EncodeSample(sample, record);
        bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    return bytes;
}

// The number after the metric's line for the server, or -1.
long Metric(const std::string& text, const std::string& host, int port)
{
    const std::string head = "farview_state_seconds{host=\"" + host + "\",port=\"" + std::to_string(port) + "\"";
    const size_t at = text.find(head);
    if (at == std::string::npos) return -1;
    const size_t value = text.find("} ", at);
    return value == std::string::npos ? -1 : std::atol(text.c_str() + value + 2);
}

// The seconds_in_state of the server in /servers.json, or -1.
long SecondsInState(const std::string& json, const std::string& host, int port)
{
    const std::regex pattern("\"host\":\"" + host + "\",\"port\":" + std::to_string(port) +
                             ",[^}]*\"seconds_in_state\":([0-9]+)");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? std::atol(match[1].str().c_str()) : -1;
}

TEST(StateAfterRestart, TheTimeInStateIsReadFromTheSamples)
{
    KELM_REQUIRE_ROOT("runs the daemon in a network namespace");
    // Start a few seconds after a grid time, so the first poll comes at the
    // next one, within one and a half intervals of the last stored sample.
    ASSERT_TRUE(WaitUntil(
        [] {
            const uint32_t into = Time().GetSeconds() % INTERVAL;
            return into >= 1 && into <= 3;
        },
        std::chrono::seconds(2 * INTERVAL)));
    const uint32_t last = Time().GetSeconds() / INTERVAL * INTERVAL;
    const uint32_t hour = 3600;
    // alpha: good, then down for the last hour. beta: down for two hours,
    // with the daemon off for three intervals half an hour ago.
    const uint32_t gapTo = last - hour / 2;
    const uint32_t gapFrom = gapTo - 3 * INTERVAL;
    Kelm::Test::WebDaemon daemon({.serverList = "// server.txt\n// File version follows on next line.\n11\n\n2\nalpha\n81\n"
                                          "beta\n82\n",
                            .pollInterval = std::to_string(INTERVAL),
                            .dataFiles = {{ServerData::FileName("alpha", 81),
                                           Samples(last - 2 * hour, last - hour - INTERVAL, PollSample::KELM_GOOD) +
                                               Samples(last - hour, last, PollSample::KELM_SERVER_DOWN)},
                                          {ServerData::FileName("beta", 82),
                                           Samples(last - 2 * hour, last, PollSample::KELM_SERVER_DOWN, gapFrom,
                                                   gapTo)}}});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();

    // The first poll: both still down.
    std::string json;
    ASSERT_TRUE(WaitUntil(
        [&] {
            json = BodyOf(daemon.Get("/servers.json"));
            return SecondsInState(json, "alpha", 81) > 0 && SecondsInState(json, "beta", 82) > 0;
        },
        std::chrono::seconds(4 * INTERVAL)))
        << json << "\n"
        << daemon.Process().Output();
    const std::string list = BodyOf(daemon.Get("/index.html"));
    const std::string board = BodyOf(daemon.Get("/"));
    const std::string metrics = BodyOf(daemon.Get("/metrics"));
    json = BodyOf(daemon.Get("/servers.json"));

    struct Expected {
        const char* host;
        int port;
        uint32_t from;  // the run's first sample
        const char* shown;  // the start of the time text
    } expected[] = {{"alpha", 81, last - hour, "1 hour "}, {"beta", 82, gapTo, "30 mins "}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.host);
        // Up to the first poll's grid time, and a poll or two more while the
        // pages were read.
        const long least = static_cast<long>(last - e.from);
        const long most = least + 4 * INTERVAL;
        const long seconds = SecondsInState(json, e.host, e.port);
        EXPECT_GE(seconds, least) << json;
        EXPECT_LE(seconds, most) << json;
        const long metric = Metric(metrics, e.host, e.port);
        EXPECT_GE(metric, least) << metrics;
        EXPECT_LE(metric, most) << metrics;
        const std::string name = std::string(e.host) + " Port " + std::to_string(e.port);
        EXPECT_NE(list.find(name + "</td><td>Bad</td><td>Server down</td><td>" + e.shown), std::string::npos) << list;
        const size_t item = board.find(std::string(e.host) + ":" + std::to_string(e.port) + "</span>");
        ASSERT_NE(item, std::string::npos) << board;
        EXPECT_EQ(board.find(std::string("<div class=\"since\">for ") + e.shown, item),
                  board.find("<div class=\"since\">", item))
            << board.substr(item, 600);
    }
}

}  // namespace
}  // namespace Kelm
