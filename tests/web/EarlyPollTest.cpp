// A server added between two grid times is polled at once: on a grid long
// enough that the next grid time is well away, its first sample comes
// within seconds and carries the grid time that has passed; the next one
// comes on the grid. Its board card then counts from that first sample:
// 100 % over every window, "since" its time, the hour under way green.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "concurrency/Time.h"
#include "tests/support/Netns.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::WaitUntil;

constexpr uint32_t INTERVAL = 20;

// The added server's object in /servers.json, or null.
nlohmann::json ServerObject(Kelm::Test::WebDaemon& daemon, int port)
{
    const nlohmann::json list = nlohmann::json::parse(BodyOf(daemon.Get("/servers.json")), nullptr, false);
    if (!list.is_array()) return nullptr;
    for (const nlohmann::json& server : list) {
        if (server["host"] == "alpha" && server["port"] == port) return server;
    }
    return nullptr;
}

std::string TwoDigits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

TEST(EarlyPoll, AServerAddedBetweenGridTimesIsPolledAtOnce)
{
    KELM_REQUIRE_ROOT("runs the daemon in a network namespace");
    Kelm::Test::WebDaemon daemon({.serverList = "", .pollInterval = std::to_string(INTERVAL), .earlyPolls = true});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    // A listener in the daemon's namespace: its polls are good.
    const int listener = Kelm::Test::ListenIn("", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int port = ntohs(bound.sin_port);

    // Add at least twelve seconds before the next grid time, and not in the
    // first grid interval of an hour (the hour under way holds the poll).
    ASSERT_TRUE(WaitUntil(
        [] {
            const uint32_t now = Time().GetSeconds();
            return now % INTERVAL <= INTERVAL - 12 && now % 3600 >= INTERVAL;
        },
        std::chrono::seconds(3 * INTERVAL)));
    const Time added;
    const uint32_t current = added.GetSeconds() / INTERVAL * INTERVAL;
    ASSERT_NE(BodyOf(daemon.Post("/add.fv", "server=alpha:" + std::to_string(port) + "&submit=Add+Server"))
                  .find("This server was successfully added."),
              std::string::npos);
    nlohmann::json server;
    ASSERT_TRUE(WaitUntil(
        [&] {
            server = ServerObject(daemon, port);
            return server.is_object() && !server["last_poll"].is_null();
        },
        std::chrono::seconds(5)))
        << server << "\n"
        << daemon.Process().Output();
    EXPECT_LT(Time().GetSeconds(), current + INTERVAL) << "polled before the next grid time";
    EXPECT_EQ(server["last_poll"], current);
    EXPECT_EQ(server["state"], "Good");

    // The board: counted from the first sample, whose hour is green. The
    // server's state is set a moment before the sample reaches the board's
    // counts: the card may take that moment to follow.
    const Time first(current);
    const std::string uptimes = "24 h <b>100.00%</b> &middot; 7 d <b>100.00%</b> &middot; 30 d <b>100.00%</b> &middot; "
                                "since " +
                                TwoDigits(first.GetHour()) + ":" + TwoDigits(first.GetMinute());
    std::string card;
    const bool counted = WaitUntil(
        [&] {
            const std::string board = BodyOf(daemon.Get("/"));
            const size_t item = board.find("alpha:" + std::to_string(port) + "</span>");
            card = item == std::string::npos ? board : board.substr(item, board.find("</li>", item) - item);
            return card.find(uptimes) != std::string::npos;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(counted) << card;
    const size_t lastCell = card.rfind("<span class=\"");
    EXPECT_EQ(card.substr(lastCell, 19), "<span class=\"good\" ") << card;
    const nlohmann::json api =
        nlohmann::json::parse(BodyOf(daemon.Get("/api/servers/alpha/" + std::to_string(port))), nullptr, false);
    EXPECT_EQ(api["min_uptime"]["since"], current) << api;
    EXPECT_EQ(api["strip"][23]["worst"], "good") << api;

    // The next poll is on the grid.
    ASSERT_TRUE(WaitUntil(
        [&] {
            server = ServerObject(daemon, port);
            return server.is_object() && server["last_poll"] != current;
        },
        std::chrono::seconds(INTERVAL + 10)))
        << server;
    EXPECT_EQ(server["last_poll"], current + INTERVAL);
    close(listener);
}

}  // namespace
}  // namespace Kelm
