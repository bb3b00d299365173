// Answers the front end's loop makes itself: a GET whose handler can make
// its answer at once, or of a file, is answered without a worker (even while
// every worker is busy) and logged as any request is; anything else, a handler that
// declines, another method, or a login that must run its hash, goes on to a
// worker with nothing logged twice.
#include <gtest/gtest.h>

#include "httpserver/ProcessRequest.h"
#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

// Answers "/fast.quick" at once; every other target only from a worker.
class QuickHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override
    {
        return HttpAnswer::Page(200, "text/plain", "worker " + request.method + " " + request.path + "\n");
    }
    bool AnswerAtOnce(const ReceivedRequest& request, HttpAnswer& answer) override
    {
        if (request.path != "/fast.quick") return false;
        answer = HttpAnswer::Page(200, "text/plain", "at once " + request.path + "\n");
        return true;
    }
};

HttpRequestAssembler Assembled(const std::string& request)
{
    HttpRequestAssembler assembler;
    EXPECT_EQ(assembler.Feed(request.data(), request.size()), HttpRequestAssembler::COMPLETE);
    return assembler;
}

class AnswerAtOnceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterHandler("quick", new QuickHandler());
        m_port = StartServer(m_app.Path(), m_data.Path(), m_hold);
    }

    int Count(const std::string& text)
    {
        return static_cast<int>(Kelm::Test::Occurrences(m_log.Text(), text));
    }

    // The answer to a request sent at once, or only once the loop has
    // accepted the connection and found nothing to read yet (the loop then
    // holds it and reads the request when it comes).
    std::string Exchange(const std::string& request, bool afterAccept)
    {
        if (!afterAccept) return HttpExchange(m_port, request);
        const int accepted = Count("Accepted a new connection.");
        int client = ConnectLoopback(m_port);
        EXPECT_GE(client, 0);
        // The line is logged after the first read of the connection.
        EXPECT_TRUE(WaitUntil([&] { return Count("Accepted a new connection.") > accepted; }));
        EXPECT_TRUE(SendBytes(client, request));
        std::string answer = ReadToClose(client);
        close(client);
        return answer;
    }

    LogToFile m_log;
    TempDir m_app;
    TempDir m_data;
    HoldHandler* m_hold = new HoldHandler();
    int m_port = 0;
};

TEST_F(AnswerAtOnceTest, AnsweredByTheLoopWhileEveryWorkerIsBusy)
{
    std::vector<int> busy;
    for (int n = 0; n < HTTP_WORKERS; ++n) {
        int client = ConnectLoopback(m_port);
        ASSERT_TRUE(SendBytes(client, "GET /" + std::to_string(n) + ".hold HTTP/1.0\r\n\r\n"));
        busy.push_back(client);
    }
    ASSERT_TRUE(m_hold->WaitUntilHolding(HTTP_WORKERS));
    const int served = Count("Gate unlocked, serving client.");

    // A handler's quick answer, and files: found and sent by the loop too.
    m_app.Write("picture.png", "picture");
    struct Case {
        std::string target;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"/fast.quick", "200", "at once /fast.quick\n"},
        {m_app.File("picture.png"), "200", "picture"},
        {m_app.File("missing.png"), "404", nullptr},
    };
    for (bool afterAccept : {false, true}) {
        for (const Case& each : cases) {
            SCOPED_TRACE(each.target + (afterAccept ? " (sent after the accept)" : " (sent at once)"));
            const std::string line = "Client requests file: " + each.target + " with args: \n";
            const int logged = Count(line);
            std::string answer =
                Exchange("GET " + each.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", afterAccept);
            EXPECT_EQ(StatusOf(answer), each.status) << answer;
            if (each.body) {
                EXPECT_EQ(BodyOf(answer), each.body);
            }
            EXPECT_TRUE(WaitUntil([&] { return Count(line) == logged + 1; }));
            EXPECT_EQ(Count("Gate unlocked, serving client."), served);
        }
    }

    m_hold->Release(HTTP_WORKERS);
    for (int client : busy) {
        ReadToClose(client);
        close(client);
    }
}

TEST_F(AnswerAtOnceTest, WhatTheHandlerDeclinesGoesToAWorkerAndIsLoggedOnce)
{
    struct Case {
        const char* request;
        const char* body;
    };
    const Case cases[] = {
        {"GET /slow.quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "worker GET /slow.quick\n"},
        {"POST /fast.quick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\na=b", "worker POST /fast.quick\n"},
    };
    int served = Count("Gate unlocked, serving client.");
    for (bool afterAccept : {false, true}) {
        for (const Case& each : cases) {
            SCOPED_TRACE(std::string(each.request) + (afterAccept ? " (sent after the accept)" : ""));
            std::string answer = Exchange(each.request, afterAccept);
            EXPECT_EQ(BodyOf(answer), each.body);
            ++served;
            EXPECT_TRUE(WaitUntil([&] { return Count("Gate unlocked, serving client.") == served; }));
        }
    }
    EXPECT_TRUE(m_log.WaitFor("HTTP SERVER: Ready, waiting for Serve() to be called.\n"));
    EXPECT_EQ(Count("Client requests file: /slow.quick with args: \n"), 2);
    EXPECT_EQ(Count("Client requests file: /fast.quick with args: a=b\n"), 2);
}

// The loop never runs the slow password hash: a request whose credentials
// must be hashed goes to a worker; one the login decides at once (none, a
// credential already verified) is answered, refused or not.
TEST(AnswerAtOnce, NeverWhenTheLoginMustHash)
{
    RegisterHandler("quick", new QuickHandler());
    int hashes = 0;
    // `openssl passwd -6 -salt farviewsalt secret`.
    auto login = std::make_unique<Login>(
        LoginSettings{"admin", "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDic"
                               "OYF3zf6W16GqMYN1N9G."},
        [&](const std::string& password, const std::string& setting) {
            ++hashes;
            return CryptHash(password, setting);
        });
    Admission admission({}, std::move(login));
    const std::string withCredentials =
        "GET /fast.quick HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n";

    HttpAnswer answer;
    EXPECT_FALSE(AnswerAtOnce(Assembled(withCredentials), "192.0.2.1", &admission, answer));
    EXPECT_EQ(hashes, 0);

    ASSERT_TRUE(AnswerAtOnce(Assembled("GET /fast.quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "192.0.2.1",
                             &admission, answer));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body.find("at once"), std::string::npos);

    // A worker verifies the credentials once; from then on the loop answers.
    EXPECT_EQ(AnswerRequest(Assembled(withCredentials), "192.0.2.1", &admission).status, 200);
    EXPECT_EQ(hashes, 1);
    ASSERT_TRUE(AnswerAtOnce(Assembled(withCredentials), "192.0.2.9", &admission, answer));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "at once /fast.quick\n");
    EXPECT_EQ(hashes, 1);

    // A Host that is not ours is refused at once too.
    ASSERT_TRUE(AnswerAtOnce(Assembled("GET /fast.quick HTTP/1.1\r\nHost: evil.example\r\n\r\n"), "192.0.2.1",
                             &admission, answer));
    EXPECT_EQ(answer.status, 421);
}

}  // namespace
}  // namespace Kelm::Test
