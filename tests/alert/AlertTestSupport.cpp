// See AlertTestSupport.h.
#include "tests/alert/AlertTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace Kelm::Test {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* OPENSSL = "/usr/bin/openssl";

std::string Script()
{
    return std::string(FARVIEW_SOURCE_DIR) + "/tests/support/receivers.py";
}

// Reads one request (head and Content-Length body) from the connection.
bool ReadRequest(int connection, std::string& head, std::string& body)
{
    std::string data;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, static_cast<size_t>(got));
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            head = data.substr(0, headEnd);
            std::string lowered = head;
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t at = lowered.find("content-length:");
            if (at != std::string::npos) length = std::strtoul(lowered.c_str() + at + 15, nullptr, 10);
        }
        if (data.size() >= headEnd + 4 + length) {
            body = data.substr(headEnd + 4, length);
            return true;
        }
    }
}

}  // namespace

WebhookReceiver::WebhookReceiver(int status) : m_status(status)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(m_wakeUp, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot listen on loopback";
        return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

WebhookReceiver::~WebhookReceiver()
{
    if (m_wakeUp[1] >= 0) {
        char stop = 'x';
        (void)!::write(m_wakeUp[1], &stop, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int descriptor : {m_listener, m_wakeUp[0], m_wakeUp[1]}) {
        if (descriptor >= 0) ::close(descriptor);
    }
}

void WebhookReceiver::Serve()
{
    for (;;) {
        pollfd ready[2] = {{m_listener, POLLIN, 0}, {m_wakeUp[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) continue;
        if (ready[1].revents != 0) return;
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string head;
        std::string body;
        if (ReadRequest(connection, head, body)) {
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                m_heads.push_back(head);
                m_bodies.push_back(body);
            }
            std::string answer = "HTTP/1.1 " + std::to_string(m_status.load()) +
                                 " Test\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

std::vector<std::string> WebhookReceiver::Bodies()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_bodies;
}

std::vector<std::string> WebhookReceiver::Heads()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_heads;
}

bool WebhookReceiver::WaitForPosts(size_t count, std::chrono::milliseconds deadline)
{
    return WaitUntil([&] { return Bodies().size() >= count; }, deadline);
}

ScriptReceiver::ScriptReceiver(const std::string& kind, int port, const std::string& certificate,
                               const std::string& key)
{
    std::vector<std::string> arguments = {Script(), kind, std::to_string(port)};
    if (kind == "https") {
        arguments.push_back(certificate);
        arguments.push_back(key);
    }
    arguments.push_back(m_folder.File("received"));
    m_process = std::make_unique<Daemon>(Daemon::Options{.arguments = arguments, .binary = PYTHON});
    m_ready = WaitUntil([&] { return FileExists(m_folder.File("received")) || !m_process->Running(); }) &&
              m_process->Running();
}

ScriptReceiver::~ScriptReceiver() = default;

std::string ScriptReceiver::Output()
{
    return m_process->Output();
}

std::vector<std::string> ScriptReceiver::Entries()
{
    std::vector<std::string> entries;
    std::istringstream lines(FileExists(m_folder.File("received")) ? ReadFile(m_folder.File("received")) : "");
    for (std::string line; std::getline(lines, line);) {
        if (line != "{\"ready\": true}") entries.push_back(line);
    }
    return entries;
}

bool ScriptReceiver::WaitForEntries(size_t count, std::chrono::milliseconds deadline)
{
    return WaitUntil([&] { return Entries().size() >= count; }, deadline);
}

bool MakeTestCertificates(const std::string& folder, std::string& error)
{
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Farview test CA", "-keyout",
         folder + "ca.key", "-out", folder + "ca.pem"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", folder + "server.key", "-out",
         folder + "server.csr"},
        {"x509", "-req", "-in", folder + "server.csr", "-CA", folder + "ca.pem", "-CAkey", folder + "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", folder + "san.cnf", "-out", folder + "server.pem"},
    };
    WriteFile(folder + "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    for (const std::vector<std::string>& step : steps) {
        Daemon openssl({.arguments = step, .binary = OPENSSL});
        if (openssl.WaitForExit(std::chrono::seconds(60)) != 0) {
            error = "openssl " + step[0] + " failed:\n" + openssl.Output();
            return false;
        }
    }
    return true;
}

bool HavePythonReceivers()
{
    Daemon check({.arguments = {"-c", "import aiosmtpd"}, .binary = PYTHON});
    return check.WaitForExit(std::chrono::seconds(30)) == 0;
}

bool IsJson(const std::string& text)
{
    TempDir folder;
    folder.Write("text.json", text);
    Daemon python({.arguments = {"-c", "import json,sys; json.load(open(sys.argv[1]))", folder.File("text.json")},
                   .binary = PYTHON});
    return python.WaitForExit(std::chrono::seconds(30)) == 0;
}

}  // namespace Kelm::Test
