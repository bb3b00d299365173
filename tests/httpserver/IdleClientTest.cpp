// Clients that connect and send nothing: each is cut off when its ten
// seconds for the request have run out, not before and not much after.
#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(IdleClients, AreCutBetweenTenAndElevenSeconds)
{
    LogToFile log;
    TempDir app, data;
    int port = StartServer(app.Path(), data.Path());

    // As many as there are workers, so every one is being read at once.
    const int CLIENTS = 10;
    std::vector<pollfd> clients;
    std::vector<steady_clock::time_point> connected;
    for (int n = 0; n < CLIENTS; ++n) {
        int client = ConnectLoopback(port);
        ASSERT_GE(client, 0);
        connected.push_back(steady_clock::now());
        clients.push_back({client, POLLIN, 0});
    }

    // Each ends when the server closes it (end of stream or a reset).
    std::vector<milliseconds> heldFor(CLIENTS, milliseconds(-1));
    int open = CLIENTS;
    const auto giveUp = steady_clock::now() + std::chrono::seconds(20);
    while (open > 0 && steady_clock::now() < giveUp) {
        if (poll(clients.data(), clients.size(), 100) <= 0) continue;
        for (int n = 0; n < CLIENTS; ++n) {
            if (clients[n].fd < 0 || clients[n].revents == 0) continue;
            char byte;
            if (recv(clients[n].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // an answer: not expected
            heldFor[n] = std::chrono::duration_cast<milliseconds>(steady_clock::now() - connected[n]);
            close(clients[n].fd);
            clients[n].fd = -1;
            --open;
        }
    }
    for (int n = 0; n < CLIENTS; ++n) {
        SCOPED_TRACE("client " + std::to_string(n));
        if (clients[n].fd >= 0) close(clients[n].fd);
        EXPECT_GE(heldFor[n], milliseconds(9900));
        EXPECT_LE(heldFor[n], milliseconds(11000));
    }
    EXPECT_TRUE(log.WaitFor("GetRawString failed.\n"));
}

}  // namespace
}  // namespace Kelm::Test
