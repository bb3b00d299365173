// Helpers of the web interface tests: the expected page frame written out
// literally (so a changed byte in the pages shows), and the real daemon in a
// network namespace of its own whose hosts file maps the test's server names
// to 127.0.0.1, so whatever the daemon polls stays on this machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/Time.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm::Test {

// The names the namespace's hosts file maps to 127.0.0.1.
extern const std::vector<std::string> LOCAL_NAMES;

std::string ExpectedHeader(bool refresh, const std::string& appFolder, const std::string& timeText);
std::string ExpectedFooter();
// The whole server list page for these rows (empty: the welcome page).
std::string ExpectedListPage(const std::string& appFolder, const std::string& timeText,
                             const std::vector<std::string>& rows);
// One row of the list for a server nobody has polled yet.
std::string UnpolledRow(const std::string& name, int port, const std::string& key);

// The 24-character time text a page carries (empty when not found).
std::string TimeTextOf(const std::string& page);
// True when the text is the time text of some second in [from, to].
bool IsTimeTextBetween(const std::string& text, uint32_t from, uint32_t to);

// The status code of an HTTP answer ("HTTP/1.0 200 OK..." gives 200), or 0.
int StatusOf(const std::string& answer);

// The real daemon, inside a namespace this process has entered too, with
// temporary app and data folders (the page images and the chart font
// copied into the app folder) and a free port. Needs root; IsReady() false with GetError()
// otherwise. Make it before any thread starts: the process moves into the
// namespace.
class WebDaemon {
public:
    struct Setup {
        std::string serverList = {};          // server.txt content, "" for none
        std::vector<std::string> files = {};  // data files to make (names), each one record
        // The poll grid; a day by default, so no poll lands inside a test.
        std::string pollInterval = "86400";
        std::string config = {};              // fv.cfg lines after its header, "" for no fv.cfg
        // Servers added while the daemon runs polled at once; off, so that
        // they keep their unpolled row.
        bool earlyPolls = false;
        std::map<std::string, std::string> dataFiles = {};  // more data files: name, content
    };

    explicit WebDaemon(const Setup& setup);
    ~WebDaemon();

    bool IsReady() const { return m_ready; }
    const std::string& GetError() const { return m_error; }

    int Port() const { return m_port; }
    const TempDir& App() const { return m_app; }
    const TempDir& Data() const { return m_data; }
    Daemon& Process() { return *m_daemon; }
    NetnsTopology& Net() { return *m_net; }

    // Whole answers (status line, headers, body).
    std::string Get(const std::string& path, const std::vector<std::string>& extraHeaders = {});
    std::string Post(const std::string& path, const std::string& body,
                     const std::vector<std::string>& extraHeaders = {});

private:
    std::unique_ptr<NetnsTopology> m_net;
    TempDir m_app;
    TempDir m_data;
    std::unique_ptr<Daemon> m_daemon;
    int m_port = 0;
    bool m_ready = false;
    std::string m_error;
};

// What follows a page's unexpected-error text and every add result.
extern const std::string BACK_TO_LIST;

// The whole error page for the request text (as shown, escaped).
std::string ErrorPageText(const std::string& app, const std::string& time, const std::string& request);

// Checks the answer is a 200 page whose body equals what `expected` builds
// from the page's own time text (checked to be the time of the request).
class PageCheck {
public:
    explicit PageCheck(WebDaemon& daemon) : m_daemon(daemon) {}

    using Build = std::function<std::string(const std::string& timeText)>;

    // The body, for further checks.
    std::string Expect(const std::string& answer, uint32_t from, const Build& expected, const std::string& what);
    std::string Get(const std::string& path, const Build& expected);
    std::string Post(const std::string& path, const std::string& body, const Build& expected);

private:
    WebDaemon& m_daemon;
};

}  // namespace Kelm::Test

// Starts `daemon` (a WebDaemon with the given Setup fields) and a PageCheck
// `check` on it, with `app` its app folder; skips the test when not root.
#define START_DAEMON(daemon, ...)                                                                          \
    KELM_REQUIRE_ROOT("runs the daemon in a network namespace");                                        \
    Kelm::Test::WebDaemon daemon(Kelm::Test::WebDaemon::Setup{__VA_ARGS__});                            \
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();                                                 \
    const std::string app = daemon.App().Path();                                                        \
    Kelm::Test::PageCheck check(daemon)
