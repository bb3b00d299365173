// The public status page on the real daemon with the login on: /status and
// /status.json answer without credentials and show display names only;
// everything else still asks for the login; fifty clients asking as fast as
// they can for ten seconds cost at most two builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::StatusOf;

// The header lines of server.txt; the server count and the name and port lines follow it.
const std::string LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
// The same header sent with HASH configured gets 200 from /statuslist.html at the end of the first
// test.
const std::string LOGIN = "Authorization: Basic YWRtaW46c2VjcmV0";  // admin:secret

// Reads the daemon's count of status page builds from /metrics, which itself needs the login.
uint64_t Builds(Test::WebDaemon& daemon)
{
    const std::string metrics = BodyOf(daemon.Get("/metrics", {LOGIN}));
    // The leading newline and trailing space pick the sample line, where the name starts a line
    // and is followed by its value.
    const std::string name = "\nfarview_status_page_builds_total ";
    const size_t at = metrics.find(name);
    EXPECT_NE(at, std::string::npos) << metrics;
    // stoull reads the digits after the name and stops at the line's end; 0 is returned when the
    // name is absent so the caller goes on after the failed expectation.
    return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + name.size()));
}

TEST(StatusPage, PublicWithTheLoginOnShowingDisplayNamesOnly)
{
    // Two servers, alpha:80 and beta:81, with the login on and the status page enabled.
    START_DAEMON(daemon, .serverList = LIST_HEAD + "2\nalpha\n80\nbeta\n81\n",
                 .config = "password_hash " + HASH + "\nstatus_page yes\nstatus_title Example status\n");
    (void)check;
    // Written after the daemon started and listing alpha only, so the page reflects status.txt at
    // request time, and beta, listed in server.txt, must stay off it.
    daemon.Data().Write("status.txt",
                        "// status.txt\n// File version follows on next line.\n11\n\nWeb\tMain site\talpha\t80\n");

    const std::string page = daemon.Get("/status");
    ASSERT_EQ(StatusOf(page), 200) << page;
    const std::string html = BodyOf(page);
    EXPECT_NE(html.find("<h1>Example status</h1>"), std::string::npos) << html;
    EXPECT_NE(html.find("Main site"), std::string::npos);
    EXPECT_EQ(html.find("alpha"), std::string::npos) << "no host name is shown";
    EXPECT_EQ(html.find("beta"), std::string::npos) << "a server not listed never appears";
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Searched in the whole answer, since the policy travels in a header, not the body.
    EXPECT_NE(page.find("style-src 'sha256-"), std::string::npos) << "the inline style is admitted by hash";
    // One listed server: its 90 day cells plus one span for its name and one for its state.
    EXPECT_EQ(Kelm::Test::Occurrences(html, "<span class=\""), 90u + 2u);  // the strip, name and state

    const std::string json = daemon.Get("/status.json");
    ASSERT_EQ(StatusOf(json), 200) << json;
    const nlohmann::json status = nlohmann::json::parse(BodyOf(json));
    EXPECT_EQ(status["title"], "Example status");
    // No server has been polled, so only the set of possible wordings is checked.
    EXPECT_TRUE(status["overall"] == "All systems operational" || status["overall"] == "Partial outage" ||
                status["overall"] == "Major outage")
        << status["overall"];
    ASSERT_EQ(status["groups"].size(), 1u);
    EXPECT_EQ(status["groups"][0]["name"], "Web");
    ASSERT_EQ(status["groups"][0]["servers"].size(), 1u);
    EXPECT_EQ(status["groups"][0]["servers"][0]["name"], "Main site");
    EXPECT_EQ(status["groups"][0]["servers"][0]["days"].size(), 90u);
    EXPECT_EQ(BodyOf(json).find("alpha"), std::string::npos);

    // Each other route, pages and APIs alike, still answers 401 without credentials.
    for (const char* path : {"/", "/metrics", "/servers.json", "/api/servers", "/api/maintenance", "/statuslist.html",
                             "/maintenance.html", "/index.html"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(StatusOf(daemon.Get(path)), 401);
    }
    EXPECT_EQ(StatusOf(daemon.Get("/statuslist.html", {LOGIN})), 200);
}

TEST(StatusPage, FiftyClientsForTenSecondsCostAtMostTwoBuilds)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "1\nalpha\n80\n",
                 .config = "password_hash " + HASH + "\nstatus_page yes\n");
    (void)check;
    // Read before the load starts, so any build the daemon made earlier is not counted.
    const uint64_t before = Builds(daemon);
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // One deadline shared by all clients, so they stop together after ten seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> clients;
    for (int client = 0; client < 50; ++client) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                // Any answer other than 200, including a failed connection, for which StatusOf
                // gives 0, is counted as refused.
                if (StatusOf(daemon.Get("/status")) == 200) {
                    ++answered;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // More than 50 answers, so the load really reached the page before the build count is judged.
    EXPECT_GT(answered.load(), 50);
    // However many requests arrive, the page is built at most twice in those ten seconds, so the
    // answers come from a reused build.
    EXPECT_LE(Builds(daemon) - before, 2u) << answered.load() << " answers, " << failed.load() << " refused";
}

// The maintenance and status-list pages declare UTF-8 as the board and the
// check page do (header, meta, forms), so a name typed with accents is
// posted, kept and shown as UTF-8: a display name on the public page, a
// window's reason on the maintenance page.
TEST(StatusPage, TheEditingPagesDeclareUtf8AndKeepWhatIsTypedSo)
{
    // No password_hash, so the editing pages answer without a login.
    START_DAEMON(daemon, .serverList = LIST_HEAD + "1\nalpha\n80\n", .config = "status_page yes\n");
    (void)check;
    const std::string cafe = "Caf\xC3\xA9";  // "Café" in UTF-8
    const struct {
        const char* page;
        const char* post;
        std::string form;
    } cases[] = {
        {"/statuslist.html", "/statuslist.fv", "list=Web+%7C+Caf%C3%A9+%7C+alpha%3A80"},
        {"/maintenance.html", "/maintenance.fv",
         "action=add&start=2099-01-31+22%3A00&end=2099-02-01+01%3A30&zone=UTC&servers=alpha%3A80&reason=Caf%C3%A9"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.page);
        // Both the page itself and the answer to its form post must declare UTF-8 in the header,
        // the meta tag and the form.
        for (const std::string& answer : {daemon.Get(each.page), daemon.Post(each.post, each.form)}) {
            ASSERT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
            EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
                << answer.substr(0, 300);
            EXPECT_NE(answer.find("<meta charset=\"utf-8\">"), std::string::npos);
            EXPECT_NE(answer.find("accept-charset=\"utf-8\""), std::string::npos);
        }
        // A fresh GET after the post shows the accented name exactly as posted, its UTF-8 bytes
        // unchanged.
        EXPECT_NE(BodyOf(daemon.Get(each.page)).find(cafe), std::string::npos) << "kept and shown as typed";
    }
    // The display name posted through the status list reaches the public page as typed.
    EXPECT_NE(BodyOf(daemon.Get("/status")).find(cafe), std::string::npos);
}

TEST(StatusPage, OffByDefault)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "1\nalpha\n80\n");
    (void)check;
    // Without status_page yes in fv.cfg, both the page and its JSON answer 404, login or not.
    EXPECT_EQ(StatusOf(daemon.Get("/status")), 404);
    EXPECT_EQ(StatusOf(daemon.Get("/status.json")), 404);
}

}  // namespace
}  // namespace Kelm
