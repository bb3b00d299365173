// The probes against real loopback sockets: what each reports as connected,
// and which phases it measured.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "concurrency/Time.h"
#include "monitor/CheckSettings.h"
#include "monitor/HttpProbe.h"
#include "monitor/Probe.h"
#include "monitor/TcpProbe.h"
#include "tests/support/CheckTargets.h"
#include "tests/support/DelayedHttpServer.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::CheckTargets;
using Kelm::Test::FreePort;
using Kelm::Test::OneRequestServer;

// Holds the server's poll mutex for the whole run through a scoped locker, which releases it when
// the function returns. Meanwhile it asks ProbeFor for this server's probe and runs that probe
// against the same server.
ProbeResult RunProbe(Server& server)
{
    MutexLocker turn(server.GetPollMutex());
    return ProbeFor(server).Run(server);
}

TEST(TcpProbe, ServerWithoutCheckGetsTheTcpProbe)
{
    SharedPtr<Server> server(new Server("localhost", 80));
    // A Server is built here from host and port alone. The dynamic_cast yields null unless the
    // probe ProbeFor returns is really a TcpProbe, so a non-null pointer proves the TCP probe was
    // the one chosen.
    EXPECT_NE(dynamic_cast<const TcpProbe*>(&ProbeFor(*server)), nullptr);
}

TEST(TcpProbe, ListeningPortIsConnectedWithResolveConnectAndTotal)
{
    OneRequestServer target({.mode = OneRequestServer::HOLD});
    // ASSERT rather than EXPECT, because every check below needs a port that accepts; without a
    // listener the test stops here instead of reporting misleading failures.
    ASSERT_TRUE(target.IsListening());
    SharedPtr<Server> server(new Server("localhost", target.Port()));

    ProbeResult result = RunProbe(*server);

    EXPECT_TRUE(result.m_connected);
    EXPECT_EQ(result.m_status, PollSample::KELM_GOOD);
    EXPECT_EQ(result.m_faultCode, 0u);
    // Each measured phase is a non-negative count of microseconds. The total is at least the
    // connect time, so it cannot end before the connection it contains.
    EXPECT_GE(result.m_timings.m_resolveUs, 0);
    EXPECT_GE(result.m_timings.m_connectUs, 0);
    EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);
    // Phases the TCP probe does not reach keep the NOT_MEASURED marker. The HTTP status and
    // certificate expiry stay 0.
    EXPECT_EQ(result.m_timings.m_tlsUs, PollTimings::NOT_MEASURED);
    EXPECT_EQ(result.m_timings.m_firstByteUs, PollTimings::NOT_MEASURED);
    EXPECT_EQ(result.m_httpStatus, 0);
    EXPECT_EQ(result.m_certExpires, 0);
}

TEST(TcpProbe, FailuresKeepThePhasesReachedBeforeThem)
{
    struct Case {
        const char* what;
        std::string host;
        int port;
    };
    // FreePort supplies a port expected to refuse the connection. The second host ends in the
    // reserved .invalid domain, which does not resolve.
    const Case cases[] = {
        {"refused port", "localhost", FreePort()},
        {"name that does not resolve", "no such host.invalid", 80},
    };
    for (const Case& each : cases) {
        // Adds the case's label to any failure message raised in this iteration, so one failing
        // case can be told from the other.
        SCOPED_TRACE(each.what);
        SharedPtr<Server> server(new Server(each.host, each.port));
        ProbeResult result = RunProbe(*server);
        EXPECT_FALSE(result.m_connected);
        // Resolution counts as a reached phase even when it fails, so its time is non-negative in
        // both cases. The connect never completed, so it keeps NOT_MEASURED, and the total still
        // spans the resolve.
        EXPECT_GE(result.m_timings.m_resolveUs, 0);
        EXPECT_EQ(result.m_timings.m_connectUs, PollTimings::NOT_MEASURED);
        EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_resolveUs);
    }
}

// The check test servers, with their CA trusted: the shared CA store is
// built on the first HTTPS poll of the process, after this.
class HttpProbeTest : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body if the target servers are not up. Then the
    // targets' own CA file is installed in the check settings, so certificates it signed verify in
    // HTTPS fetches.
    void SetUp() override
    {
        ASSERT_TRUE(m_targets.IsReady()) << "check_targets.py did not start";
        CheckSettings settings;
        settings.caFile = m_targets.CaFile();
        SetCheckSettings(settings);
    }

    Check MakeCheck(const std::string& label, const std::string& path) const
    {
        Check check;
        check.m_host = "localhost";
        check.m_port = m_targets.Port(label);
        check.m_url = std::string(label == "http" ? "http" : "https") + "://localhost:" +
                      std::to_string(check.m_port) + path;
        return check;
    }

    // gtest builds a new fixture object for every TEST_F, so each test gets its own CheckTargets.
    CheckTargets m_targets;
};

// The time limit handed to every Fetch. The stalled and hanging cases below expect a fetch to last
// about this long: at least 1900 ms, since 100 ms of slack is allowed under 2 s.
constexpr int TIMEOUT_SECONDS = 2;

TEST_F(HttpProbeTest, AnswersAreJudgedByTheCheck)
{
    // Per case, statuses is the accepted status list as text, keyword with keywordAbsent asks for
    // a word to be present or absent, and follow turns redirect following on. status and fault are
    // the expected outcome.
    struct Case {
        const char* what;
        const char* label;
        const char* path;
        const char* statuses;
        const char* keyword;
        bool keywordAbsent;
        bool follow;
        int status;
        uint32_t fault;
    };
    // The server answered: a redirect it sends to a port that refuses is
    // its fault, not a failure to reach it.
    const std::string elsewhere = "/elsewhere/" + std::to_string(FreePort());
    // A rejected HTTP status becomes the fault code itself, as 503 or 301 do. Keyword, redirect
    // and connection faults use the ANSWER_ codes instead. For example, /redirect answers 301:
    // "200-399" accepts it, "200-299" rejects it with fault 301, and following it under "200" ends
    // on a 200.
    const Case cases[] = {
        {"200", "http", "/ok", "200-399", "", false, false, PollSample::KELM_GOOD, 0},
        {"503", "http", "/status/503", "200-399", "", false, false, PollSample::KELM_ANSWER_FAULT, 503},
        {"301 accepted by default", "http", "/redirect", "200-399", "", false, false, PollSample::KELM_GOOD, 0},
        {"301 when 3xx is not accepted", "http", "/redirect", "200-299", "", false, false,
         PollSample::KELM_ANSWER_FAULT, 301},
        {"301 followed to 200", "http", "/redirect", "200", "", false, true, PollSample::KELM_GOOD, 0},
        {"a list of codes and ranges", "http", "/status/204", "200,204,300-399", "", false, false,
         PollSample::KELM_GOOD, 0},
        {"keyword present", "http", "/ok", "200-399", "needle", false, false, PollSample::KELM_GOOD, 0},
        {"keyword missing", "http", "/ok", "200-399", "haystack", false, false, PollSample::KELM_ANSWER_FAULT,
         ANSWER_KEYWORD_MISSING},
        {"keyword absent as wanted", "http", "/ok", "200-399", "haystack", true, false, PollSample::KELM_GOOD, 0},
        {"keyword found though unwanted", "http", "/ok", "200-399", "needle", true, false,
         PollSample::KELM_ANSWER_FAULT, ANSWER_KEYWORD_FOUND},
        {"keyword only after the first MiB", "http", "/big", "200-399", "needle", false, false,
         PollSample::KELM_ANSWER_FAULT, ANSWER_KEYWORD_MISSING},
        // An endless body is read to its first MiB, no further: the
        // answer is judged at once, long before the time-out.
        {"keyword at the start of an endless body", "http", "/endless", "200-399", "needle", false, false,
         PollSample::KELM_GOOD, 0},
        {"keyword not in the first MiB of an endless body", "http", "/endless", "200-399", "haystack", false, false,
         PollSample::KELM_ANSWER_FAULT, ANSWER_KEYWORD_MISSING},
        {"redirect loop", "http", "/loop", "200-399", "", false, true, PollSample::KELM_ANSWER_FAULT,
         ANSWER_TOO_MANY_REDIRECTS},
        {"redirect followed to a refusing port", "http", elsewhere.c_str(), "200-399", "", false, true,
         PollSample::KELM_ANSWER_FAULT, ANSWER_NO_ANSWER},
        {"trusted certificate", "good", "/ok", "200-399", "needle", false, false, PollSample::KELM_GOOD, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        Check check = MakeCheck(each.label, each.path);
        check.m_statuses = each.statuses;
        check.m_keyword = each.keyword;
        check.m_keywordAbsent = each.keywordAbsent;
        check.m_followRedirects = each.follow;
        // Fetch is called directly with a Check and a timeout, with no Server or poll mutex
        // involved.
        const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
        // Each case reaches its first server, even the redirect to a refusing port, so connected
        // is true throughout.
        EXPECT_TRUE(result.m_connected);
        EXPECT_EQ(result.m_status, each.status);
        EXPECT_EQ(result.m_faultCode, each.fault);
        EXPECT_GE(result.m_timings.m_resolveUs, 0);
        EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);
        // Only GOOD cases are held to a measured connect time. For faulted cases the test checks
        // only that the total is not below it.
        if (each.status == PollSample::KELM_GOOD) {
            EXPECT_GE(result.m_timings.m_connectUs, 0);
        }
    }
}

// tls_verify off: a certificate nobody trusts, one for another name and an
// expired one are all good, and each one's expiry is still noted.
TEST_F(HttpProbeTest, WithoutVerificationTheCertificateIsNoFaultButItsExpiryIsNoted)
{
    // Read once before the loop; it divides the expired certificate, whose expiry must lie before
    // it, from the other two, whose expiry must lie after it.
    const int64_t now = Time().GetSeconds();
    for (const char* label : {"untrusted", "wrongname", "expired"}) {
        SCOPED_TRACE(label);
        Check check = MakeCheck(label, "/ok");
        check.m_tlsVerify = false;
        const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
        EXPECT_EQ(result.m_status, PollSample::KELM_GOOD);
        EXPECT_EQ(result.m_faultCode, 0u);
        // A non-zero expiry shows the certificate was still read and noted although verification
        // was off.
        EXPECT_NE(result.m_certExpires, 0);
        if (std::string(label) == "expired") {
            EXPECT_LT(result.m_certExpires, now);
        } else {
            EXPECT_GT(result.m_certExpires, now);
        }
    }
}

// A handshake that fails is named by how far it came: the certificate's
// fault only once a certificate arrived, "TLS failed" before. The TCP
// connection was made each time, and its time is kept.
TEST_F(HttpProbeTest, TlsFaultsAreNamedByHowFarTheHandshakeCame)
{
    // A second listener, which the case label below describes as closing on accept. It gives a
    // handshake that fails before any certificate can arrive.
    OneRequestServer slam({.mode = OneRequestServer::SLAM});
    ASSERT_TRUE(slam.IsListening());
    struct Case {
        const char* what;
        int port;
        uint32_t fault;
    };
    // The three bad certificates map to only two codes: an untrusted CA and a wrong name both give
    // CERT_NOT_TRUSTED, while expiry has its own code.
    const Case cases[] = {
        {"a plain HTTP listener", m_targets.Port("http"), ANSWER_TLS_FAILED},
        {"a listener that closes on accept", slam.Port(), ANSWER_TLS_FAILED},
        {"a certificate from an untrusted CA", m_targets.Port("untrusted"), ANSWER_CERT_NOT_TRUSTED},
        {"an expired certificate", m_targets.Port("expired"), ANSWER_CERT_EXPIRED},
        {"a certificate for another name", m_targets.Port("wrongname"), ANSWER_CERT_NOT_TRUSTED},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // Built by hand rather than with MakeCheck, which would give the "http" label a plain URL.
        // Here every URL is https, even the one aimed at the plain HTTP listener.
        Check check;
        check.m_host = "localhost";
        check.m_port = each.port;
        check.m_url = "https://localhost:" + std::to_string(each.port) + "/ok";
        const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
        EXPECT_TRUE(result.m_connected);
        EXPECT_EQ(result.m_status, PollSample::KELM_ANSWER_FAULT);
        EXPECT_EQ(result.m_faultCode, each.fault);
        EXPECT_GE(result.m_timings.m_connectUs, 0) << "the TCP connection was made";
        // The connect must finish well inside the timeout expressed in microseconds: 2 × 1000000 =
        // 2,000,000 us.
        EXPECT_LT(result.m_timings.m_connectUs, TIMEOUT_SECONDS * 1000000LL);
        EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);
        // No handshake got far enough for a response, so no first byte is ever timed.
        EXPECT_EQ(result.m_timings.m_firstByteUs, PollTimings::NOT_MEASURED);
    }
}

// A server that takes the connection and never finishes the handshake:
// the connection was made, so it is the answer's fault, not "Server down".
TEST_F(HttpProbeTest, AStalledHandshakeIsTlsFailedWithItsConnectTime)
{
    OneRequestServer stalled({.mode = OneRequestServer::HOLD});
    ASSERT_TRUE(stalled.IsListening());
    Check check;
    check.m_host = "localhost";
    check.m_port = stalled.Port();
    check.m_url = "https://localhost:" + std::to_string(stalled.Port()) + "/";
    // A steady clock is used because it never jumps with wall-clock changes, so the measured
    // duration of the fetch stays meaningful.
    const auto before = std::chrono::steady_clock::now();
    const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
    const auto took = std::chrono::steady_clock::now() - before;
    // Confirms the listener really took the connection, so the connected flag below is backed by
    // the server's side too.
    EXPECT_TRUE(stalled.Accepted());
    EXPECT_TRUE(result.m_connected);
    EXPECT_EQ(result.m_status, PollSample::KELM_ANSWER_FAULT);
    EXPECT_EQ(result.m_faultCode, ANSWER_TLS_FAILED);
    EXPECT_GE(result.m_timings.m_connectUs, 0);
    EXPECT_LT(result.m_timings.m_connectUs, TIMEOUT_SECONDS * 1000000LL);
    // The fetch must wait out the timeout: at least 2000 - 100 = 1900 ms. The upper bound of 22 s
    // is deliberately loose.
    EXPECT_GE(took, std::chrono::milliseconds(TIMEOUT_SECONDS * 1000 - 100));
    EXPECT_LT(took, std::chrono::seconds(TIMEOUT_SECONDS + 20));
}

TEST_F(HttpProbeTest, HttpsPollsMeasureTheHandshakeAndNoteTheCertificate)
{
    // Expiry expectations are offsets from this moment, each with an hour of tolerance.
    const int64_t now = Time().GetSeconds();
    const ProbeResult good = HttpProbe::Fetch(MakeCheck("good", "/ok"), TIMEOUT_SECONDS);
    EXPECT_EQ(good.m_status, PollSample::KELM_GOOD);
    EXPECT_EQ(good.m_httpStatus, 200);
    EXPECT_GE(good.m_timings.m_tlsUs, 0);
    EXPECT_GE(good.m_timings.m_firstByteUs, 0);
    // The "good" certificate should expire about a year ahead: now plus 365 × 86400 = 31,536,000
    // s.
    EXPECT_NEAR(static_cast<double>(good.m_certExpires), static_cast<double>(now + 365 * 86400), 3600.0);

    const ProbeResult soon = HttpProbe::Fetch(MakeCheck("soon", "/ok"), TIMEOUT_SECONDS);
    EXPECT_EQ(soon.m_status, PollSample::KELM_GOOD);
    // The "soon" certificate is expected about five days less an hour ahead: 432,000 - 3,600 =
    // 428,400 s.
    EXPECT_NEAR(static_cast<double>(soon.m_certExpires), static_cast<double>(now + 5 * 86400 - 3600), 3600.0);

    // An expired certificate's expiry is noted too: the pages count the
    // days since.
    const ProbeResult expired = HttpProbe::Fetch(MakeCheck("expired", "/ok"), TIMEOUT_SECONDS);
    EXPECT_EQ(expired.m_faultCode, ANSWER_CERT_EXPIRED);
    // Seven days in the past: now minus 604,800 s.
    EXPECT_NEAR(static_cast<double>(expired.m_certExpires), static_cast<double>(now - 7 * 86400), 3600.0);

    const ProbeResult plain = HttpProbe::Fetch(MakeCheck("http", "/ok"), TIMEOUT_SECONDS);
    // Plain HTTP has no TLS phase and no certificate, yet its first byte is still timed.
    EXPECT_EQ(plain.m_timings.m_tlsUs, PollTimings::NOT_MEASURED);
    EXPECT_GE(plain.m_timings.m_firstByteUs, 0);
    EXPECT_EQ(plain.m_certExpires, 0);
}

TEST_F(HttpProbeTest, AServerThatNeverAnswersIsNoAnswerWithinTheTimeout)
{
    const auto before = std::chrono::steady_clock::now();
    // Judging by the test's name and checks, the /hang path accepts the request but never answers.
    // The fetch must therefore run to the timeout and report NO_ANSWER while still counting as
    // connected.
    const ProbeResult result = HttpProbe::Fetch(MakeCheck("http", "/hang"), TIMEOUT_SECONDS);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(result.m_connected);
    EXPECT_EQ(result.m_status, PollSample::KELM_ANSWER_FAULT);
    EXPECT_EQ(result.m_faultCode, ANSWER_NO_ANSWER);
    EXPECT_GE(took, std::chrono::milliseconds(TIMEOUT_SECONDS * 1000 - 100));
    EXPECT_LT(took, std::chrono::seconds(TIMEOUT_SECONDS + 20));
}

TEST_F(HttpProbeTest, FailuresBeforeTheConnectionAreLeftToTheDiagnosis)
{
    Check refused = MakeCheck("http", "/ok");
    // The port and the URL are both replaced, because a Check carries them separately and they
    // must agree.
    refused.m_port = FreePort();
    refused.m_url = "http://localhost:" + std::to_string(refused.m_port) + "/ok";
    // Copies of the refused check differ in one respect each: an unresolvable host, or the https
    // scheme on the same closed port.
    Check unnamed = refused;
    unnamed.m_host = "no-such-host.invalid";
    unnamed.m_url = "http://no-such-host.invalid:" + std::to_string(refused.m_port) + "/ok";
    Check refusedHttps = refused;
    refusedHttps.m_url = "https://localhost:" + std::to_string(refused.m_port) + "/ok";
    for (const Check& check : {refused, unnamed, refusedHttps}) {
        SCOPED_TRACE(check.m_url);
        const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
        // None of these connect, so connectUs keeps NOT_MEASURED, but the total is still measured.
        EXPECT_FALSE(result.m_connected);
        EXPECT_EQ(result.m_timings.m_connectUs, PollTimings::NOT_MEASURED);
        EXPECT_GE(result.m_timings.m_totalUs, 0);
    }
}

// A check's host is resolved by the rule of every poll and curl is held to
// that address: an IPv6 literal or a name with only an IPv6 address reaches
// a listener on ::1; a name with an IPv4 address goes there even when only
// ::1 listens. The result names the family for the diagnosis.
TEST(HttpProbe, ChecksGoToTheAddressOfTheFamilyTheNameResolvesTo)
{
    // Listens on IPv6 only, with no answer delay. A port of 0 or less means the listener could not
    // be opened.
    Kelm::Test::DelayedHttpServer target(0, AF_INET6);
    ASSERT_GT(target.Port(), 0) << "cannot listen on ::1";
    const std::string port = std::to_string(target.Port());
    const std::string closed = std::to_string(FreePort());
    struct Case {
        std::string url;
        bool connected;
        int family;
    };
    // "[0:0::1]" is another spelling of ::1 and must reach the same listener. localhost fails
    // because its IPv4 address is chosen and only ::1 listens.
    const Case cases[] = {
        {"http://[::1]:" + port + "/health", true, AF_INET6},
        {"http://[0:0::1]:" + port + "/", true, AF_INET6},
        {"http://[::1]:" + closed + "/", false, AF_INET6},
        // localhost has 127.0.0.1 (and maybe ::1 too): IPv4 wins.
        {"http://localhost:" + port + "/", false, AF_INET},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.url);
        CheckUrl parts;
        // ParseCheckUrl signals success with an empty string. The parsed host and port feed the
        // check alongside the unchanged URL.
        ASSERT_EQ(ParseCheckUrl(each.url, parts), "");
        Check check;
        check.m_host = parts.host;
        check.m_port = parts.port;
        check.m_url = each.url;
        const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
        EXPECT_EQ(result.m_connected, each.connected);
        // The family is reported whether or not the connection succeeded, so the refused ::1 case
        // still names AF_INET6.
        EXPECT_EQ(result.m_family, each.family);
        EXPECT_GE(result.m_timings.m_resolveUs, 0);
        if (each.connected) {
            EXPECT_EQ(result.m_status, PollSample::KELM_GOOD);
            EXPECT_EQ(result.m_httpStatus, 200);
        }
    }

    // A name that does not resolve leaves the family to what the server had.
    Check unnamed;
    unnamed.m_host = "no-such-host.invalid";
    unnamed.m_port = target.Port();
    unnamed.m_url = "http://no-such-host.invalid:" + port + "/";
    const ProbeResult result = HttpProbe::Fetch(unnamed, TIMEOUT_SECONDS);
    EXPECT_FALSE(result.m_connected);
    // With no resolution, no family is set and it stays 0.
    EXPECT_EQ(result.m_family, 0);
}

TEST(AnswerFaultText, NamesEveryFault)
{
    // Codes from 100 to 599 in this table are rendered as "HTTP n". Codes 1 through 7 each have
    // their own name.
    const std::pair<uint32_t, const char*> cases[] = {
        {503, "HTTP 503"},         {100, "HTTP 100"},
        {599, "HTTP 599"},         {1, "No answer"},
        {2, "Keyword missing"},    {3, "Keyword found"},
        {4, "TLS failed"},         {5, "Certificate not trusted"},
        {6, "Certificate expired"}, {7, "Too many redirects"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(AnswerFaultText(code), text);
        std::string state;
        std::string fault;
        // The same code passed with ANSWER_FAULT to GetStatusText gives state "Bad" and exactly
        // AnswerFaultText's wording.
        GetStatusText(PollSample::KELM_ANSWER_FAULT, state, fault, code);
        EXPECT_EQ(state, "Bad");
        EXPECT_EQ(fault, text);
    }
    // A router is named only for status 7.
    std::string state;
    std::string fault;
    GetStatusText(PollSample::KELM_BAD_ROUTER, state, fault, 0x0A000001);
    EXPECT_EQ(fault, "Bad router 10.0.0.1");
    EXPECT_EQ(RouterText(PollSample::KELM_BAD_ROUTER, 0x0A000001), "10.0.0.1");
    // Any other status gives an empty router text, even when it carries a non-zero code.
    EXPECT_EQ(RouterText(PollSample::KELM_ANSWER_FAULT, 503), "");
}

}  // namespace
}  // namespace Kelm
