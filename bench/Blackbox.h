// Prometheus's blackbox_exporter (Debian's prometheus-blackbox-exporter) as
// the yardstick of the poll benchmark: started as a child on a loopback port
// with modules written for the run (tcp_connect, http_2xx, and https_2xx
// trusting the run's CA), its /probe driven by a local client over kept-alive
// connections with enough of them at once to keep it busy, and its own CPU
// time (user + system) read around each batch.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/BenchSupport.h"
#include "bench/PollTargets.h"

namespace Kelm::Bench {

constexpr const char* BLACKBOX_EXPORTER = "/usr/bin/prometheus-blackbox-exporter";

// What one batch of probes cost the exporter.
struct ProbeCost {
    long probes = 0;
    long succeeded = 0;  // answers with probe_success 1
    double cpuSeconds = 0;
    double seconds = 0;  // wall time
    double PerThousand() const { return probes ? cpuSeconds * 1000.0 / static_cast<double>(probes) : 0; }
};

class BlackboxExporter {
public:
    // caFile: the CA the https_2xx module trusts ("" for none).
    BlackboxExporter(const std::string& folder, const std::string& caFile) : m_port(FreePort())
    {
        std::ofstream(folder + "/blackbox.yml")
            << "modules:\n"
            << "  tcp_connect:\n    prober: tcp\n    timeout: 5s\n    tcp:\n      preferred_ip_protocol: ip4\n"
            << "  http_2xx:\n    prober: http\n    timeout: 5s\n    http:\n      preferred_ip_protocol: ip4\n"
            << "  https_2xx:\n    prober: http\n    timeout: 5s\n    http:\n      preferred_ip_protocol: ip4\n"
            << (caFile.empty() ? "" : "      tls_config:\n        ca_file: " + caFile + "\n");
        const std::string log = folder + "/blackbox.log";
        if (access(BLACKBOX_EXPORTER, X_OK) != 0) {
            Fail(std::string(BLACKBOX_EXPORTER) + ": " + std::strerror(errno) +
                 " (install prometheus-blackbox-exporter: make deps-test)");
        }
        curl_global_init(CURL_GLOBAL_ALL);
        m_pid = SpawnChild({BLACKBOX_EXPORTER, "--config.file=" + folder + "/blackbox.yml",
                            "--web.listen-address=127.0.0.1:" + std::to_string(m_port)},
                           log);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (Exchange(m_port, GetRequest(m_port, "/-/healthy")).status != 200) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid || Clock::now() > deadline) {
                m_pid = -1;
                Fail("blackbox_exporter did not start (see " + log + ")");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    BlackboxExporter(const BlackboxExporter&) = delete;
    BlackboxExporter& operator=(const BlackboxExporter&) = delete;

    ~BlackboxExporter()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

    // count probes of module against targets (taken in turn, as the
    // exporter's target parameter: "host:port" or a URL), concurrency at a
    // time, after a short warm-up that is not counted.
    ProbeCost Probe(const std::string& module, const std::vector<std::string>& targets, long count, int concurrency)
    {
        Drive(module, targets, 4L * concurrency, concurrency);
        const double cpuBefore = ReadProcessStats(m_pid).cpuSeconds;
        const Clock::time_point start = Clock::now();
        ProbeCost cost;
        cost.succeeded = Drive(module, targets, count, concurrency);
        cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cost.cpuSeconds = ReadProcessStats(m_pid).cpuSeconds - cpuBefore;
        cost.probes = count;
        return cost;
    }

private:
    static size_t Collect(char* data, size_t size, size_t count, void* into)
    {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    }

    // Runs count probes; returns how many succeeded.
    long Drive(const std::string& module, const std::vector<std::string>& targets, long count, int concurrency)
    {
        std::atomic<long> next{0};
        std::atomic<long> succeeded{0};
        std::atomic<long> failedRequests{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < concurrency; ++i) {
            clients.emplace_back([&] {
                CURL* handle = curl_easy_init();
                std::string body;
                curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BlackboxExporter::Collect);
                curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
                curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
                curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
                for (long n; (n = next.fetch_add(1)) < count;) {
                    const std::string& target = targets[static_cast<size_t>(n) % targets.size()];
                    char* escaped = curl_easy_escape(handle, target.c_str(), static_cast<int>(target.size()));
                    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/probe?module=" + module +
                                            "&target=" + escaped;
                    curl_free(escaped);
                    body.clear();
                    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
                    if (curl_easy_perform(handle) != CURLE_OK) {
                        ++failedRequests;
                    } else if (body.find("\nprobe_success 1\n") != std::string::npos) {
                        ++succeeded;
                    }
                }
                curl_easy_cleanup(handle);
            });
        }
        for (std::thread& each : clients) each.join();
        if (failedRequests > 0) Fail("blackbox_exporter did not answer " + std::to_string(failedRequests.load()) + " probes");
        return succeeded;
    }

    int m_port;
    pid_t m_pid = -1;
};

}  // namespace Kelm::Bench
