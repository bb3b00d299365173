// Each channel against a real receiver on loopback: the webhook (plain and
// over TLS with a CA of the test's making), the mail through an SMTP server,
// and the command with its FARVIEW_* variables, its exit status and its
// time-out. Also the settings each channel is made from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "alert/AlertService.h"
#include "alert/CommandNotifier.h"
#include "alert/EmailNotifier.h"
#include "alert/WebhookNotifier.h"
#include "monitor/PollSample.h"
#include "tests/alert/AlertTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::WebhookReceiver;

// Every expected date below rests on this value: an alert's since is TICK and its time is TICK +
// 120, so the JSON reads 03:12:00Z and 03:14:00Z, and the mail's Date header for Time(TICK) reads
// 03:12:00 +0000.
constexpr uint32_t TICK = 1797045120;  // 03:12:00 UTC

// The one alert that every channel test sends, so that its facts can be matched in the JSON, the
// mail and the command's environment alike. The expected bodies show the two statuses as 7 and 0.
Alert RouterAlert()
{
    Alert alert;
    alert.kind = AlertKind::UNKNOWN;
    alert.host = "alpha";
    alert.port = 8443;
    alert.status = PollSample::KELM_BAD_ROUTER;
    alert.previousStatus = PollSample::KELM_GOOD;
    alert.routerAddress = 0x0A4D0102;
    alert.since = Time(TICK);
    // Two minutes after since: "time" carries this value, while the text's "(since ...)" clause
    // shows only since, as hours, minutes and seconds.
    alert.time = Time(TICK + 120);
    return alert;
}

// One line that serves as the webhook's text and content, the mail's subject and body, and
// FARVIEW_MESSAGE.
const char* const ROUTER_TEXT = "alpha port 8443 is UNKNOWN: Bad router 10.77.1.2 (since 03:12:00 UTC)";

// An empty config is valid. Every other case pairs a set of keys with the return value and the
// exact error text expected.
TEST(AlertSettingsTest, ReadAndChecked)
{
    // ok is ReadAlertSettings' expected result; error is its message word for word, and it is
    // empty where ok is true.
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        bool ok;
        std::string error;
    } cases[] = {
        {{}, true, ""},
        {{{"alert_after", "3"}, {"alert_webhook", "https://chat.example.test/hook"}}, true, ""},
        {{{"alert_after", "0"}}, false, "alert_after must be a whole number from 1 to 1000, not '0'."},
        {{{"alert_after", "2x"}}, false, "alert_after must be a whole number from 1 to 1000, not '2x'."},
        {{{"alert_webhook", "ftp://x"}}, false, "alert_webhook must be an http:// or https:// URL, not 'ftp://x'."},
        {{{"alert_email", "ops@example.test"}}, false, "alert_email needs smtp_url, the mail server to send through."},
        {{{"alert_email", "ops@example.test"}, {"smtp_url", "http://mail"}},
         false,
         "smtp_url must be an smtp:// or smtps:// URL, not 'http://mail'."},
        {{{"slow_ms", "250"}}, true, ""},
        {{{"slow_ms", "3600000"}}, true, ""},
        {{{"slow_ms", "0"}}, false, "slow_ms must be a whole number of milliseconds from 1 to 3600000, not '0'."},
        {{{"slow_ms", "12ms"}}, false, "slow_ms must be a whole number of milliseconds from 1 to 3600000, not '12ms'."},
        {{{"slow_ms", "3600001"}},
         false,
         "slow_ms must be a whole number of milliseconds from 1 to 3600000, not '3600001'."},
    };
    // A fresh ConfigFile and AlertSettings for each case, so that no key or parsed value carries
    // over from one row to the next.
    for (const Case& c : cases) {
        ConfigFile config;
        for (const auto& [key, value] : c.keys) config.Set(key, value);
        AlertSettings settings;
        std::string error;
        EXPECT_EQ(ReadAlertSettings(config, settings, error), c.ok) << error;
        // Compared even on success, so a valid config must leave error empty, not merely return
        // true.
        EXPECT_EQ(error, c.error);
        // An accepted slow_ms must come back as the same number: "250" gives 250, and "3600000"
        // gives 3600000. These are the bounds test: 3600000 passes, while 0 and 3600001 are
        // refused.
        if (c.ok && config.Exists("slow_ms")) {
            EXPECT_EQ(std::to_string(settings.slowMs), config.GetValue("slow_ms"));
        }
    }
}

TEST(Webhook, PostsTheTextAndTheFactsAsJson)
{
    WebhookReceiver receiver;
    // The third argument is the public URL. details_url is that URL joined with
    // "details-alpha-8443.html", which is built from the alert's host and port.
    WebhookNotifier webhook(receiver.Url(), "", "https://farview.example.test/");
    std::string error;
    ASSERT_TRUE(webhook.Send(AlertBatch{{RouterAlert()}}, error)) << error;
    ASSERT_EQ(receiver.Bodies().size(), 1u);
    const std::string body = receiver.Bodies()[0];
    EXPECT_TRUE(Kelm::Test::IsJson(body)) << body;
    // An exact comparison, so it also fixes the order of the keys: text and content first, both
    // with ROUTER_TEXT, then the alert's facts.
    EXPECT_EQ(body, std::string("{\"text\":\"") + ROUTER_TEXT + "\",\"content\":\"" + ROUTER_TEXT +
                        "\",\"host\":\"alpha\",\"port\":8443,\"kind\":\"UNKNOWN\",\"status\":7,\"state\":\"Unknown\","
                        "\"fault\":\"Bad router 10.77.1.2\",\"router\":\"10.77.1.2\",\"previous_status\":0,\"since\":"
                        "\"2026-12-12T03:12:00Z\",\"time\":\"2026-12-12T03:14:00Z\",\"details_url\":"
                        "\"https://farview.example.test/details-alpha-8443.html\"}");
    EXPECT_NE(receiver.Heads()[0].find("\r\nContent-Type: application/json"), std::string::npos);
    // rfind at 0 is a starts-with test: the request line must come first and post to /hook.
    EXPECT_EQ(receiver.Heads()[0].rfind("POST /hook HTTP/1.1\r\n", 0), 0u);
}

// Twelve alerts in one batch make a single post. Its text opens with the count, its count field is
// 12, and a servers array holds each alert's facts.
TEST(Webhook, GroupedAlertListsTheServers)
{
    WebhookReceiver receiver;
    AlertBatch batch;
    for (int k = 0; k < 12; ++k) {
        Alert alert = RouterAlert();
        // The double quote in each host must come out escaped as \" in both the text and
        // servers[].host; IsJson checks that the body still parses.
        alert.host = "s\"" + std::to_string(k);
        batch.alerts.push_back(alert);
    }
    std::string error;
    ASSERT_TRUE(WebhookNotifier(receiver.Url(), "", "").Send(batch, error)) << error;
    const std::string body = receiver.Bodies().at(0);
    EXPECT_TRUE(Kelm::Test::IsJson(body)) << body;
    EXPECT_EQ(body.rfind("{\"text\":\"12 servers changed status:\\ns\\\"0 port 8443 is UNKNOWN", 0), 0u) << body;
    EXPECT_NE(body.find(",\"count\":12,\"servers\":[{\"host\":\"s\\\"0\""), std::string::npos) << body;
    // The public URL is empty here, so no alert in the group gets a details_url.
    EXPECT_EQ(body.find("details_url"), std::string::npos) << "no public_url, no link";
}

TEST(Webhook, Utf8PassesAndOtherBytesBecomeTheReplacementCharacter)
{
    WebhookReceiver receiver;
    Alert alert = RouterAlert();
    // A valid two-byte UTF-8 sequence followed by a lone byte. The first must pass unchanged, and
    // the second must become U+FFFD (EF BF BD) in both the host and the text.
    alert.host = "caf\xc3\xa9-\xe9";
    std::string error;
    ASSERT_TRUE(WebhookNotifier(receiver.Url(), "", "").Send(AlertBatch{{alert}}, error)) << error;
    const std::string body = receiver.Bodies().at(0);
    EXPECT_TRUE(Kelm::Test::IsJson(body)) << body;
    EXPECT_NE(body.find(",\"host\":\"caf\xc3\xa9-\xef\xbf\xbd\",\"port\":8443,"), std::string::npos) << body;
    EXPECT_EQ(body.rfind("{\"text\":\"caf\xc3\xa9-\xef\xbf\xbd port 8443", 0), 0u) << body;
}

TEST(Webhook, FailuresSayWhy)
{
    // The receiver answers every post with 500, and the error must name that status.
    WebhookReceiver receiver(500);
    std::string error;
    EXPECT_FALSE(WebhookNotifier(receiver.Url(), "", "").Send(AlertBatch{{RouterAlert()}}, error));
    EXPECT_EQ(error, "the webhook answered HTTP 500");

    // A port from FreePort with nothing listening on it, so the connection itself fails and the
    // error gives the transport's reason.
    const int closed = Kelm::Test::FreePort();
    EXPECT_FALSE(WebhookNotifier("http://127.0.0.1:" + std::to_string(closed) + "/", "", "")
                     .Send(AlertBatch{{RouterAlert()}}, error));
    EXPECT_NE(error.find("Couldn't connect to server"), std::string::npos) << error;
}

TEST(Webhook, HttpsWithTheAdministratorsCa)
{
    // Without the Python receivers the test is skipped rather than failed.
    if (!Kelm::Test::HavePythonReceivers()) GTEST_SKIP() << "needs Debian's python3-aiosmtpd (make deps-test)";
    Kelm::Test::TempDir certificates;
    std::string error;
    // Fills the folder with ca.pem, server.pem and server.key. The receiver serves the server
    // pair, which is signed by that CA.
    ASSERT_TRUE(Kelm::Test::MakeTestCertificates(certificates.Path(), error)) << error;
    const int port = Kelm::Test::FreePort();
    Kelm::Test::ScriptReceiver receiver("https", port, certificates.File("server.pem"),
                                        certificates.File("server.key"));
    ASSERT_TRUE(receiver.IsReady()) << receiver.Output();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tls-hook";

    // The same URL is first refused without a CA file, with an error mentioning the certificate.
    // It succeeds once ca.pem is passed.
    EXPECT_FALSE(WebhookNotifier(url, "", "").Send(AlertBatch{{RouterAlert()}}, error)) << "an unknown CA is refused";
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_TRUE(WebhookNotifier(url, certificates.File("ca.pem"), "").Send(AlertBatch{{RouterAlert()}}, error))
        << error;
    // The script receiver runs as its own process, so the test waits until it has logged the post
    // before reading the entry.
    ASSERT_TRUE(receiver.WaitForEntries(1)) << receiver.Output();
    const std::string entry = receiver.Entries().at(0);
    EXPECT_NE(entry.find("\"path\": \"/tls-hook\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"type\": \"application/json\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("Bad router 10.77.1.2"), std::string::npos) << entry;
}

TEST(Email, APlainTextMailThroughSmtp)
{
    if (!Kelm::Test::HavePythonReceivers()) GTEST_SKIP() << "needs Debian's python3-aiosmtpd (make deps-test)";
    const int port = Kelm::Test::FreePort();
    Kelm::Test::ScriptReceiver receiver("smtp", port);
    ASSERT_TRUE(receiver.IsReady()) << receiver.Output();
    AlertSettings settings;
    // Two comma-separated addresses become two SMTP recipients in "to", while the To header keeps
    // the string as written.
    settings.email = "ops@example.test, night@example.test";
    settings.smtpUrl = "smtp://127.0.0.1:" + std::to_string(port);
    settings.from = "farview@example.test";
    EmailNotifier email(settings);
    std::string error;
    ASSERT_TRUE(email.Send(AlertBatch{{RouterAlert()}}, error)) << error;
    ASSERT_TRUE(receiver.WaitForEntries(1)) << receiver.Output();
    const std::string entry = receiver.Entries().at(0);
    EXPECT_NE(entry.find("\"from\": \"farview@example.test\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"to\": [\"ops@example.test\", \"night@example.test\"]"), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string("Subject: ") + ROUTER_TEXT), std::string::npos) << entry;
    EXPECT_NE(entry.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << entry;
    // The entry holds the raw message with its CR LF written as \r\n, so this finds the blank line
    // between headers and body, then the body line.
    EXPECT_NE(entry.find(std::string("\\r\\n\\r\\n") + ROUTER_TEXT + "\\r\\n"), std::string::npos) << entry;

    // The whole mail for a fixed moment.
    EXPECT_EQ(email.Message(AlertBatch{{RouterAlert()}}, Time(TICK)),
              std::string("Date: Sat, 12 Dec 2026 03:12:00 +0000\r\nFrom: farview@example.test\r\nTo: "
                          "ops@example.test, night@example.test\r\nSubject: ") +
                  ROUTER_TEXT + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                  ROUTER_TEXT + "\r\n");
}

// The details link of each server, as the webhook carries it, when the
// public URL is known; none for the test alert or without the URL.
TEST(Email, MailsCarryTheDetailsLink)
{
    // No smtpUrl is set: Message only builds the text for a given moment, so no server takes part
    // here.
    AlertSettings settings;
    settings.email = "ops@example.test";
    settings.from = "farview@example.test";
    const std::string head = std::string("Date: Sat, 12 Dec 2026 03:12:00 +0000\r\nFrom: farview@example.test\r\nTo: ") +
                             "ops@example.test\r\nSubject: ";
    const std::string type = "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    EXPECT_EQ(EmailNotifier(settings).Message(AlertBatch{{RouterAlert()}}, Time(TICK)),
              head + ROUTER_TEXT + type + ROUTER_TEXT + "\r\n")
        << "no public URL, no link";

    // With a public URL set, the body gains a blank line and then a Details line for the alert's
    // host and port.
    settings.publicUrl = "http://farview.example.test:8080";
    EmailNotifier email(settings);
    EXPECT_EQ(email.Message(AlertBatch{{RouterAlert()}}, Time(TICK)),
              head + ROUTER_TEXT + type + ROUTER_TEXT +
                  "\r\n\r\nDetails: http://farview.example.test:8080/details-alpha-8443.html\r\n");

    Alert other = RouterAlert();
    other.host = "beta";
    // Two alerts give two Details lines, one after the other, in batch order.
    const std::string both = email.Message(AlertBatch{{RouterAlert(), other}}, Time(TICK));
    EXPECT_NE(both.find("\r\nDetails: http://farview.example.test:8080/details-alpha-8443.html\r\nDetails: "
                        "http://farview.example.test:8080/details-beta-8443.html\r\n"),
              std::string::npos)
        << both;
    // An IPv6 literal's ":" is "%3A" in the link, or a browser would read
    // "details-::1-8443.html" as a URL of the scheme "details-".
    Alert literal = RouterAlert();
    literal.host = "2001:db8::1";
    EXPECT_NE(email.Message(AlertBatch{{literal}}, Time(TICK))
                  .find("\r\nDetails: http://farview.example.test:8080/details-2001%3Adb8%3A%3A1-8443.html\r\n"),
              std::string::npos);
    // A default alert with only the host farview set gets no Details line, even though the public
    // URL is known.
    Alert test;
    test.host = "farview";
    EXPECT_EQ(email.Message(AlertBatch{{test}}, Time(TICK)).find("Details:"), std::string::npos);
}

class Command : public testing::Test {
protected:
    // An executable script in the test's folder.
    std::string Script(const std::string& body)
    {
        const std::string path = m_folder.File("alert.sh");
        m_folder.Write("alert.sh", "#!/bin/sh\n" + body);
        // 0755 makes the script executable for the notifier to spawn. The result of chmod is not
        // checked.
        chmod(path.c_str(), 0755);
        return path;
    }
    Kelm::Test::TempDir m_folder;
};

TEST_F(Command, GetsTheFactsInItsEnvironment)
{
    const std::string out = m_folder.File("facts");
    // The path after the space reaches the script as $1. grep keeps only the FARVIEW_ variables,
    // and sort puts them in alphabetical order, so the file can be compared as one fixed string.
    CommandNotifier command(Script("env | grep '^FARVIEW_' | sort > \"$1\"\n") + " " + out,
                            "http://farview.example.test:8080");
    std::string error;
    ASSERT_TRUE(command.Send(AlertBatch{{RouterAlert()}}, error)) << error;
    // FARVIEW_COUNT is 1 for a single alert. The details URL comes from the second constructor
    // argument, exactly as in the webhook.
    EXPECT_EQ(Kelm::Test::ReadFile(out),
              "FARVIEW_COUNT=1\nFARVIEW_DETAILS_URL=http://farview.example.test:8080/details-alpha-8443.html\n"
              "FARVIEW_FAULT=Bad router 10.77.1.2\nFARVIEW_HOST=alpha\nFARVIEW_KIND=UNKNOWN\nFARVIEW_MESSAGE=" +
                  std::string(ROUTER_TEXT) +
                  "\nFARVIEW_PORT=8443\nFARVIEW_PREVIOUS_STATUS=0\nFARVIEW_ROUTER=10.77.1.2\n"
                  "FARVIEW_SINCE=2026-12-12T03:12:00Z\nFARVIEW_STATE=Unknown\nFARVIEW_STATUS=7\n"
                  "FARVIEW_TIME=2026-12-12T03:14:00Z\n");
}

TEST_F(Command, ExitStatusAndTimeOut)
{
    std::string error;
    // CaptureLog collects what is logged while the lambda runs. The non-zero exit must show in
    // both the returned error and the log.
    std::string log = Kelm::Test::CaptureLog(
        [&] { EXPECT_FALSE(CommandNotifier(Script("exit 3\n"), "").Send(AlertBatch{{RouterAlert()}}, error)); });
    EXPECT_EQ(error, "the command exited with status 3");
    EXPECT_NE(log.find("exited with status 3\n"), std::string::npos) << log;

    // A program that does not exist fails at spawn time, and the error ends with the system's
    // reason.
    EXPECT_FALSE(CommandNotifier("/no/such/program", "").Send(AlertBatch{{RouterAlert()}}, error));
    EXPECT_EQ(error, "posix_spawn of /no/such/program failed: No such file or directory");

    const auto start = std::chrono::steady_clock::now();
    log = Kelm::Test::CaptureLog([&] {
        // The third argument is the time-out in seconds. exec makes sleep the spawned process
        // itself, so the kill lands on the sleeping program.
        EXPECT_FALSE(CommandNotifier(Script("exec sleep 30\n"), "", 1).Send(AlertBatch{{RouterAlert()}}, error));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "the command ran longer than 1 s");
    // At least about one second passed (990 ms leaves room for clock rounding), and far less than
    // the 30-second sleep, so the child was killed rather than waited for.
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(10)) << "killed, not waited for";
    EXPECT_NE(log.find("still ran after 1 s and was killed.\n"), std::string::npos) << log;
}

// SendTestAlert sends once through each configured channel and adds one "channel: result" line for
// each. It returns true here only when the webhook delivered.
TEST(TestAlert, EveryChannelOnceAndTheirResults)
{
    WebhookReceiver good;
    WebhookReceiver bad(503);
    AlertSettings settings;
    settings.webhook = good.Url();
    std::vector<std::string> lines;
    EXPECT_TRUE(SendTestAlert(settings, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"webhook: delivered"});
    EXPECT_NE(good.Bodies().at(0).find("\"text\":\"Farview test alert: this channel reaches you.\""),
              std::string::npos);

    settings.webhook = bad.Url();
    lines.clear();
    EXPECT_FALSE(SendTestAlert(settings, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"webhook: failed: the webhook answered HTTP 503"});

    lines.clear();
    // No channel is configured, so nothing is sent, and the result is false.
    EXPECT_FALSE(SendTestAlert(AlertSettings(), lines)) << "nothing to test is no success";
}

}  // namespace
}  // namespace Kelm
