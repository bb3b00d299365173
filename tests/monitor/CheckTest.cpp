// The check's parts without a network: URLs, accepted statuses, keywords,
// checks.txt lines, when a certificate's expiry warns, and certificates
// noted by many polls at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Locations.h"
#include "monitor/CertificateWatch.h"
#include "monitor/Check.h"
#include "monitor/CheckSettings.h"
#include "monitor/CheckStore.h"
#include "monitor/SampleObserver.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// Each row runs through ParseCheckUrl, which returns a refusal reason, so an empty string means
// accepted; only accepted rows have scheme, host and port compared. The rows show what parsing
// does. Scheme and host come out lower-case. A missing port becomes 80 or 443 by scheme. IPv6
// literals lose their brackets and are normalized: "[0::1]" gives "::1" and "[2001:DB8::1]" gives
// "2001:db8::1". User info, fragments, spaces, zone ids, port 0 or 65536, and IPv6 without
// brackets are all refused.
TEST(CheckUrl, ReadsHttpAndHttpsUrlsAndRefusesTheRest)
{
    // host and port are only read when valid is true; refused rows carry empty placeholders.
    struct Case {
        const char* url;
        bool valid;
        bool https;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"http://alpha", true, false, "alpha", 80},
        {"https://alpha", true, true, "alpha", 443},
        {"HTTPS://alpha:8443/health?full=1", true, true, "alpha", 8443},
        {"HTTP://LOCALHOST:8080/", true, false, "localhost", 8080},
        {"https://Alpha.Example.COM/", true, true, "alpha.example.com", 443},
        {"http://10.0.0.1:81?x", true, false, "10.0.0.1", 81},
        {"ftp://alpha/", false, false, "", 0},
        {"http://", false, false, "", 0},
        {"http://user:pw@alpha/", false, false, "", 0},
        {"http://alpha:0/", false, false, "", 0},
        {"http://alpha:65536/", false, false, "", 0},
        {"http://alpha:80x/", false, false, "", 0},
        {"http://alpha/a b", false, false, "", 0},
        {"http://alpha/#top", false, false, "", 0},
        {"http://[::1]/", true, false, "::1", 80},
        {"https://[0::1]:8443/health", true, true, "::1", 8443},
        {"https://[2001:DB8::1]?q", true, true, "2001:db8::1", 443},
        {"http://[fe80::1%25eth0]:80/", false, false, "", 0},
        {"http://[zz::1]/", false, false, "", 0},
        {"http://[127.0.0.1]/", false, false, "", 0},
        {"http://[::1/", false, false, "", 0},
        {"http://[::1]x/", false, false, "", 0},
        {"http://[::1]:0/", false, false, "", 0},
        {"http://::1/", false, false, "", 0},
        {"https://2001:db8::1/", false, false, "", 0},
        {"https://::1:8443/", false, false, "", 0},
        {"http://alpha[1]/", false, false, "", 0},
        {"alpha", false, false, "", 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.url);
        CheckUrl parts;
        const std::string reason = ParseCheckUrl(each.url, parts);
        EXPECT_EQ(reason.empty(), each.valid) << reason;
        // Nothing is asserted about parts after a refusal, so its contents then are left
        // unchecked.
        if (!each.valid) continue;
        EXPECT_EQ(parts.https, each.https);
        EXPECT_EQ(parts.host, each.host);
        EXPECT_EQ(parts.port, each.port);
    }
    // One CheckUrl is reused here because only the returned reason is compared.
    CheckUrl parts;
    for (const char* unbracketed : {"https://2001:db8::1/", "https://::1:8443/", "http://fd00::/"}) {
        EXPECT_EQ(ParseCheckUrl(unbracketed, parts), "Write an IPv6 address in brackets.") << unbracketed;
    }
    // LooksLikeUrl is looser than ParseCheckUrl. It is true for an ftp URL that ParseCheckUrl
    // refuses, and false for "alpha:8080", which has no scheme.
    EXPECT_TRUE(LooksLikeUrl("ftp://alpha"));
    EXPECT_FALSE(LooksLikeUrl("alpha:8080"));
}

TEST(AcceptedStatuses, ListsAndRanges)
{
    // statuses is an output parameter, overwritten by each successful parse.
    std::string statuses;
    // The whole range of codes, 599 included.
    ASSERT_EQ(ParseAcceptedStatuses("599", statuses), "");
    EXPECT_TRUE(IsStatusAccepted(statuses, 599));
    ASSERT_EQ(ParseAcceptedStatuses("100-599", statuses), "");
    for (int code : {100, 599}) EXPECT_TRUE(IsStatusAccepted(statuses, code)) << code;
    // Parsing normalizes the text: "200, 204,300-399" is stored as "200,204,300-399", and
    // IsStatusAccepted reads that stored form.
    ASSERT_EQ(ParseAcceptedStatuses("200, 204,300-399", statuses), "");
    EXPECT_EQ(statuses, "200,204,300-399");
    // Ranges are inclusive at both ends (300 and 399 pass), while codes between listed items, such
    // as 201 or 299, do not.
    for (int code : {200, 204, 300, 350, 399}) EXPECT_TRUE(IsStatusAccepted(statuses, code)) << code;
    for (int code : {201, 299, 400, 503}) EXPECT_FALSE(IsStatusAccepted(statuses, code)) << code;
    // Refused inputs are an empty list, codes outside 100 to 599, a reversed range, non-digits, an
    // empty item between commas and a range with no upper end.
    for (const char* bad : {"", "99", "600", "300-200", "2xx", "200,,204", "200-"}) {
        EXPECT_NE(ParseAcceptedStatuses(bad, statuses), "") << bad;
    }
}

TEST(CheckKeyword, OneTo256BytesWithoutControls)
{
    // CheckKeyword returns an empty reason for a valid keyword. Lengths 1 through 256 pass, while
    // 0 and 257 fail, and a tab counts as a control character.
    EXPECT_EQ(CheckKeyword("all is well"), "");
    EXPECT_EQ(CheckKeyword(std::string(256, 'k')), "");
    EXPECT_NE(CheckKeyword(std::string(257, 'k')), "");
    EXPECT_NE(CheckKeyword(""), "");
    EXPECT_NE(CheckKeyword("tab\there"), "");
}

TEST(CheckLine, RoundTripsWithAnEncodedKeyword)
{
    Check check;
    check.m_host = "Alpha";
    check.m_port = 8443;
    check.m_url = "https://alpha:8443/health";
    check.m_statuses = "200,204";
    check.m_keyword = "50% done & \"ok\"";
    check.m_keywordAbsent = true;
    check.m_followRedirects = true;
    check.m_certExpires = 1798761600;
    check.m_certWarnedDays = 7;
    // CheckLine writes tab-separated fields in this order: host, port, url, statuses, the
    // percent-encoded keyword, keywordAbsent, followRedirects, expiry, warned days and tls_verify.
    // In the keyword, % becomes %25, space %20, & %26 and a double quote %22.
    const std::string line = CheckLine(check);
    EXPECT_EQ(line,
              "Alpha\t8443\thttps://alpha:8443/health\t200,204\t50%25%20done%20%26%20%22ok%22\t1\t1\t1798761600\t7\t1");
    Check read;
    // Parsing and writing again must reproduce the same text, so no field is lost or changed on
    // the round trip.
    ASSERT_TRUE(ParseCheckLine(line, read));
    EXPECT_EQ(CheckLine(read), line);
    // tls_verify off, and a line of the nine fields before it: verified.
    check.m_tlsVerify = false;
    ASSERT_TRUE(ParseCheckLine(CheckLine(check), read));
    EXPECT_FALSE(read.m_tlsVerify);
    // A nine-field line, with no tls_verify field, is still accepted and reads as verified.
    ASSERT_TRUE(ParseCheckLine("Alpha\t8443\thttps://alpha:8443/\t200\t\t0\t0\t0\t0", read));
    EXPECT_TRUE(read.m_tlsVerify);
    for (const char* bad : {"Alpha\t8443\thttps://beta:8443/\t200\t\t0\t0\t0\t0",  // another host
                            "Alpha\t8443\thttps://alpha:8443/\t200\t\t2\t0\t0\t0",  // not a flag
                            "Alpha\t8443\thttps://alpha:8443/\t200\t\t0\t0\t0",     // a field short
                            "Alpha\t8443\thttps://alpha:8443/\t200\t\t0\t0\t0\t0\t2",  // tls_verify not a flag
                            "Alpha\t8443\thttps://alpha:8443/\t200\t\t0\t0\t0\t0\t1\t1",  // a field more
                            "Alpha\t8443\thttps://alpha:8443/\tok\t\t0\t0\t0\t0"}) {
        EXPECT_FALSE(ParseCheckLine(bad, read)) << bad;
    }
}

// CertificateWarningDue(expiry, now, 14, last noted expiry, last warned threshold) returns the
// threshold to warn at now, or 0. Thresholds seen are 14, 7, 3 and 1. With 5 days less a minute
// left and nothing sent, the result is 7: one warning, skipping 14. A noted expiry different from
// the current one counts as a renewal and starts again at 14. An expired certificate gives 0.
TEST(CertificateWarning, OncePerThresholdAndAgainForARenewal)
{
    constexpr int64_t DAY = 86400;
    constexpr int64_t NOW = 1800000000;
    struct Case {
        const char* what;
        int64_t expiresIn;
        int64_t lastExpiresIn;  // relative to now; 0: none noted
        int lastWarned;
        int due;
    };
    const Case cases[] = {
        {"far off", 30 * DAY, 0, 0, 0},
        {"first within 14 days", 14 * DAY, 0, 0, 14},
        {"in 5 days, nothing sent yet: one warning, at 7", 5 * DAY - 60, 0, 0, 7},
        {"7 already sent", 5 * DAY - 60, 5 * DAY - 60, 7, 0},
        {"3 days after 7", 3 * DAY, 3 * DAY, 7, 3},
        {"1 day after 3", DAY - 60, DAY - 60, 3, 1},
        {"1 already sent", DAY - 60, DAY - 60, 1, 0},
        {"renewed: starts over", 10 * DAY, 2 * DAY, 3, 14},
        {"expired: the check fails instead", -DAY, -DAY, 1, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // The relative offset becomes an absolute time, except that 0 stays 0, meaning no expiry
        // was noted.
        const int64_t last = each.lastExpiresIn == 0 ? 0 : NOW + each.lastExpiresIn;
        EXPECT_EQ(CertificateWarningDue(NOW + each.expiresIn, NOW, 14, last, each.lastWarned), each.due);
    }
    // The worked values show that 5 days less 60 seconds counts as 5, one second past expiry
    // already counts as -1, and 7 days and 60 seconds past counts as -7.
    EXPECT_EQ(DaysLeft(NOW + 5 * DAY - 60, NOW), 5);
    EXPECT_EQ(DaysLeft(NOW - 1, NOW), -1);
    EXPECT_EQ(DaysLeft(NOW - 7 * DAY - 60, NOW), -7);
}

// A poll that notes the same expiry again sends no second warning; a
// renewed certificate starts its thresholds over.
TEST(CertificateWatch, WarnsOncePerThresholdAndStartsOverForARenewal)
{
    Kelm::Test::TempDir data;
    // The environment is process-wide and is overwritten (flag 1); the assert confirms
    // GetDataFolder now points at the temporary folder.
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    constexpr int64_t DAY = 86400;
    constexpr uint32_t NOW = 1800000000;
    // FakeClock pins the time to NOW, so the days left are computed against it.
    Kelm::Test::FakeClock clock(NOW);
    CheckSettings settings;
    settings.warningDays = 14;
    SetCheckSettings(settings);
    Check check;
    check.m_host = "alpha";
    check.m_port = 443;
    check.m_url = "https://alpha/";
    // The check goes into the singleton store; the notes that WatchCertificate makes are read back
    // from that same store below.
    ASSERT_TRUE(Singleton<CheckStore>::Instance()->Set(check));

    class Heard : public SampleObserver {
    public:
        void SampleStored(const SharedPtr<Server>&, const PollSample&, const PollTimings&) override {}
        // Only the days-left value of each warning is recorded; stored samples are ignored.
        void CertificateExpiring(const SharedPtr<Server>&, int64_t, int daysLeft) override { days.push_back(daysLeft); }
        std::vector<int> days;
    };
    SharedPtr<Heard> heard(new Heard());
    AddSampleObserver(heard);
    SharedPtr<Server> server(new Server("alpha", 443));

    // Warned at the first poll that sees the expiry, never again for it.
    const int64_t expires = NOW + 5 * DAY - 60;
    WatchCertificate(server, expires);
    // The value reported is the days left (5), not the threshold crossed (7).
    EXPECT_EQ(heard->days, std::vector<int>({5}));
    for (int poll = 0; poll < 3; ++poll) WatchCertificate(server, expires);
    EXPECT_EQ(heard->days, std::vector<int>({5}));
    // Renewed, but within the first threshold again: warned anew at its
    // first poll, once.
    const int64_t renewed = NOW + 10 * DAY - 60;
    WatchCertificate(server, renewed);
    // The renewed expiry, with 10 days less a minute left, is reported as 10 and warned once, like
    // the first.
    EXPECT_EQ(heard->days, std::vector<int>({5, 10}));
    for (int poll = 0; poll < 3; ++poll) WatchCertificate(server, renewed);
    EXPECT_EQ(heard->days, std::vector<int>({5, 10}));
    const std::optional<Check> noted = Singleton<CheckStore>::Instance()->Find("alpha", 443);
    ASSERT_TRUE(noted.has_value());
    EXPECT_EQ(noted->m_certExpires, renewed);
    // The stored value is the threshold 14, not the 10 days reported, matching the renewal case in
    // CertificateWarningDue.
    EXPECT_EQ(noted->m_certWarnedDays, 14);
    // The observer is registered process-wide, so it is removed here to keep later tests from
    // reaching it.
    ClearSampleObservers();
}

// Polls note their certificates at the same moment; their saves are
// shared, and after the flush the file holds every note, whoever's save
// wrote it.
TEST(CheckStore, CertificatesNotedAtOnceAreAllSaved)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    constexpr int SERVERS = 64;
    constexpr int64_t EXPIRES = 1798761600;
    CheckStore store;
    for (int k = 0; k < SERVERS; ++k) {
        Check check;
        check.m_host = "s" + std::to_string(k);
        check.m_port = 443;
        check.m_url = "https://" + check.m_host + "/";
        check.m_statuses = "200-399";
        ASSERT_TRUE(store.Set(check));
    }
    std::vector<std::thread> polls;
    for (int k = 0; k < SERVERS; ++k) {
        // Each thread notes a distinct server with expiry EXPIRES+k and warned days k%3, so every
        // saved value shows which note produced it. The k%3 values mix warned and unwarned notes,
        // which the next test shows take different save paths.
        polls.emplace_back([&store, k] { store.NoteCertificate("s" + std::to_string(k), 443, EXPIRES + k, k % 3); });
    }
    for (std::thread& poll : polls) poll.join();
    // The flush writes the expiries that no warning has saved yet.
    store.FlushCertificateNotes();

    // A new CheckStore reads the file, so these checks see the disk, not the memory of store.
    CheckStore reread;  // reads checks.txt afresh
    for (int k = 0; k < SERVERS; ++k) {
        const std::optional<Check> check = reread.Find("s" + std::to_string(k), 443);
        ASSERT_TRUE(check) << k;
        EXPECT_EQ(check->m_certExpires, EXPIRES + k) << k;
        EXPECT_EQ(check->m_certWarnedDays, k % 3) << k;
    }
}

// A warning sent is in the file at once; an expiry alone waits for the
// flush (the poller's tick, the stop), so thousands of first polls do not
// each write the whole list.
TEST(CheckStore, AWarningIsSavedAtOnceAnExpiryWithTheFlush)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    constexpr int64_t EXPIRES = 1798761600;
    CheckStore store;
    for (const char* host : {"quiet", "warned"}) {
        Check check;
        check.m_host = host;
        check.m_port = 443;
        check.m_url = std::string("https://") + host + "/";
        check.m_statuses = "200-399";
        ASSERT_TRUE(store.Set(check));
    }
    // Each call builds a fresh CheckStore to read the file; (-1, -1) marks a check that is
    // missing.
    const auto saved = [](const char* host) {
        const std::optional<Check> check = CheckStore().Find(host, 443);  // read afresh
        return check ? std::make_pair(check->m_certExpires, check->m_certWarnedDays) : std::make_pair(int64_t{-1}, -1);
    };

    store.NoteCertificate("quiet", 443, EXPIRES, 0);
    // An expiry noted without a warning is held back, so the file still shows 0 and 0.
    EXPECT_EQ(saved("quiet"), std::make_pair(int64_t{0}, 0));
    store.NoteCertificate("warned", 443, EXPIRES, 14);
    // A nonzero warning is written at once, together with its expiry.
    EXPECT_EQ(saved("warned"), std::make_pair(EXPIRES, 14));
    store.FlushCertificateNotes();
    EXPECT_EQ(saved("quiet"), std::make_pair(EXPIRES, 0));

    // A renewal that clears the warning waits for the flush too.
    store.NoteCertificate("warned", 443, EXPIRES + 90 * 86400, 0);
    // A renewal with warned days 0 is held like the quiet server, so the old warning stays on disk
    // until the flush.
    EXPECT_EQ(saved("warned"), std::make_pair(EXPIRES, 14));
    store.FlushCertificateNotes();
    EXPECT_EQ(saved("warned"), std::make_pair(EXPIRES + 90 * 86400, 0));
}

// Two lines for one server (any case of its name) are damage: the first
// counts, the file is copied aside and the line is logged, not silently
// taken over by the last.
TEST(CheckStore, ASecondLineForOneServerIsDamage)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    const std::string content = "// checks.txt\n// File version follows on next line.\n11\n\n"
                                "alpha\t443\thttps://alpha/first\t200\t\t0\t0\t0\t0\n"
                                "beta\t80\thttp://beta/\t200\t\t0\t0\t0\t0\n"
                                "ALPHA\t443\thttps://ALPHA/second\t200\t\t0\t0\t0\t0\n";
    data.Write("checks.txt", content);
    CheckStore store;
    std::optional<Check> alpha;
    // The store is built before the capture, yet the expected messages are captured during Find,
    // so reading checks.txt happens on first use.
    const std::string log = Kelm::Test::CaptureLog([&] { alpha = store.Find("alpha", 443); });
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->m_url, "https://alpha/first");
    EXPECT_TRUE(store.Find("beta", 80));
    EXPECT_NE(log.find("The check of ALPHA port 443 is in checks.txt more than once; its first line counts.\n"),
              std::string::npos)
        << log;
    const size_t kept = log.find("The check list could not be read whole; it is kept as " + CheckStore::Path() +
                                 ".damaged-");
    ASSERT_NE(kept, std::string::npos) << log;
    // The log names the damaged copy as Path() plus ".damaged-" and a suffix, up to the end of its
    // line; the copy must hold the original bytes unchanged.
    const std::string copy = log.substr(log.find(CheckStore::Path() + ".damaged-", kept));
    EXPECT_EQ(Kelm::Test::ReadFile(copy.substr(0, copy.find('\n'))), content);
}

// A FIFO where checks.txt belongs is neither read (which would block) nor
// replaced.
TEST(CheckStore, AListThatIsNoFileIsNeitherReadNorReplaced)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    // A FIFO now sits at the path of checks.txt.
    ASSERT_EQ(mkfifo(CheckStore::Path().c_str(), 0644), 0);
    CheckStore store;
    // Running on another thread lets the test give up after ten seconds instead of hanging if the
    // store opens the FIFO for reading.
    std::future<bool> saved = std::async(std::launch::async, [&store] {
        Check check;
        check.m_host = "alpha";
        check.m_port = 80;
        check.m_url = "http://alpha/";
        check.m_statuses = "200";
        // The lambda is true only if both reading and saving went through; the test expects false.
        return !store.Find("alpha", 80) && store.Set(check);
    });
    if (saved.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the FIFO";
        // Opening the FIFO for writing releases a reader blocked in open, so saved.get() below can
        // return.
        const int writer = open(CheckStore::Path().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    EXPECT_FALSE(saved.get());
    struct stat status {};
    ASSERT_EQ(stat(CheckStore::Path().c_str(), &status), 0);
    // A regular file here would mean Set replaced the FIFO.
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "never replaced";
}

}  // namespace
}  // namespace Kelm
