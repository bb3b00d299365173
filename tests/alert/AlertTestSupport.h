// Receivers for the alert tests, all on loopback: a plain HTTP webhook
// receiver in this process, and the HTTPS webhook and SMTP receivers of
// tests/support/receivers.py as child processes (Debian's python3 with
// aiosmtpd), plus a test CA and a certificate for 127.0.0.1 made with
// openssl.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace Kelm::Test {

// Accepts connections on a free loopback port and records the body of every
// POST; answers each with `status` (settable while it runs).
class WebhookReceiver {
public:
    explicit WebhookReceiver(int status = 200);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    int Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/hook"; }
    void SetStatus(int status) { m_status = status; }
    std::vector<std::string> Bodies();
    std::vector<std::string> Heads();
    // Waits until at least count posts arrived.
    bool WaitForPosts(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    void Serve();

    int m_listener = -1;
    int m_wakeUp[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_status;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;   // guarded by m_mutex
    std::vector<std::string> m_bodies;  // guarded by m_mutex
    std::thread m_thread;
};

// A receiver of receivers.py as a child process; what it receives comes back
// as JSON lines from its output file.
class ScriptReceiver {
public:
    // kind "https" (with the certificate and key) or "smtp".
    ScriptReceiver(const std::string& kind, int port, const std::string& certificate = "", const std::string& key = "");
    ~ScriptReceiver();

    bool IsReady() const { return m_ready; }
    std::string Output();  // the receiver's own log (errors)
    // The received entries (JSON lines), without the "ready" line.
    std::vector<std::string> Entries();
    bool WaitForEntries(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    TempDir m_folder;
    std::unique_ptr<Daemon> m_process;
    bool m_ready = false;
};

// A CA (ca.pem) and a certificate (server.pem, key server.key) for the IP
// address 127.0.0.1 signed by it, in the folder; false with openssl's words.
bool MakeTestCertificates(const std::string& folder, std::string& error);

// Whether Debian's python3 with aiosmtpd is there (make deps-test installs it).
bool HavePythonReceivers();

// True when the text parses as JSON (checked by python's json module).
bool IsJson(const std::string& text);

}  // namespace Kelm::Test
