// The read-only endpoints for the tools administrators already run: the
// Prometheus text exposition (format 0.0.4) at exactly /metrics, and the
// server list as JSON at exactly /servers.json. They only read; the pages
// of the web interface stay as they are.
//
// Per server (labels host and port): farview_up, farview_status,
// farview_state_seconds, farview_connect_seconds,
// farview_last_poll_timestamp_seconds, farview_polls_total by status,
// farview_probe_duration_seconds by phase of the latest poll and
// farview_maintenance (1 inside a maintenance window);
// for the daemon: farview_servers, farview_build_info,
// process_start_time_seconds and farview_alerts_total by channel and result;
// for its web server: the requests waiting for a worker and their bytes,
// and those answered 503 for want of one.
#pragma once

#include <string>

#include "concurrency/Time.h"
#include "httpserver/HttpRequestHandler.h"
#include "monitor/Server.h"

namespace Kelm {

constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const Time& processStart);
std::string ServersJsonText();
// The members of one server's /servers.json object, without the braces, so
// that other answers (the JSON API) can add members of their own.
std::string ServerJsonMembers(const std::string& host, int port, const ServerFacts& facts, uint32_t now);

// A label value as the exposition format wants it: \, " and line feeds escaped.
std::string MetricLabelValue(const std::string& text);

class MetricsHandler : public HttpRequestHandler {
public:
    explicit MetricsHandler(const Time& processStart) : m_processStart(processStart) {}
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;

private:
    const Time m_processStart;
};

class ServersJsonHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
