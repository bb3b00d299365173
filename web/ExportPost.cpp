// See ExportPost.h.
#include "web/ExportPost.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "httpserver/HttpAnswer.h"
#include "httpserver/HttpRequestHandler.h"
#include "monitor/Router6File.h"
#include "monitor/ServerManager.h"
#include "web/PageFrame.h"
#include "web/ReportPost.h"

namespace Kelm {

namespace {

constexpr const char* HEADER_LINE =
    "time,local_time,status,state,fault,connect_seconds,router,detail,resolve_ms,connect_ms,tls_ms,first_byte_ms,"
    "total_ms\n";

// The CSV lines of the samples in the given order, formatted a piece at a
// time as the connection takes them.
class ExportSource : public AnswerSource {
public:
    ExportSource(std::vector<PollSample> samples, std::vector<PollTimings> timings, std::vector<size_t> order)
        : m_samples(std::move(samples)), m_timings(std::move(timings)), m_order(std::move(order))
    {
    }

    bool Produce(std::string& out, size_t want) override
    {
        const size_t end = out.size() + want;
        while (m_next < m_order.size() && out.size() < end) {
            const size_t i = m_order[m_next++];
            out += ExportLine(m_samples[i], m_timings[i]);
        }
        return m_next < m_order.size();
    }

private:
    std::vector<PollSample> m_samples;
    std::vector<PollTimings> m_timings;
    std::vector<size_t> m_order;
    size_t m_next = 0;
};

// The download's file name: host-port.csv, with anything but letters,
// digits, "." and "-" in the name turned into "_" so the header stays plain.
std::string DownloadName(const std::string& name, int port)
{
    std::string file;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        file += plain ? c : '_';
    }
    return file + "-" + std::to_string(port) + ".csv";
}

// "," and the milliseconds with three decimals, or only "," when not measured.
void AppendMilliseconds(std::string& line, int64_t microseconds)
{
    line += ',';
    if (microseconds < 0) return;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(microseconds / 1000),
                  static_cast<long long>(microseconds % 1000));
    line += text;
}

}  // namespace

std::string ExportLine(const PollSample& sample, const PollTimings& timings)
{
    std::string stateWord;
    std::string faultText;
    GetStatusText(sample.m_status, stateWord, faultText, sample.m_routerAddress, sample.m_router6);
    const time_t seconds = static_cast<time_t>(sample.m_time.GetSeconds());
    tm local{};
    localtime_r(&seconds, &local);
    char line[200];
    std::snprintf(line, sizeof line, "%u,%04d-%02d-%02d %02d:%02d:%02d,%d,%s,%s,%d,%s,", sample.m_time.GetSeconds(),
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  sample.m_status, stateWord.c_str(), faultText.c_str(), sample.m_connectSeconds,
                  RouterText(sample.m_status, sample.m_routerAddress, sample.m_router6).c_str());
    // The detail column: status 8's answer fault code.
    std::string text = line;
    if (sample.m_status == PollSample::KELM_ANSWER_FAULT) text += std::to_string(sample.m_routerAddress);
    for (int64_t phase : {timings.m_resolveUs, timings.m_connectUs, timings.m_tlsUs, timings.m_firstByteUs,
                          timings.m_totalUs}) {
        AppendMilliseconds(text, phase);
    }
    return text + "\n";
}

HttpAnswer ExportPost(const PostedFields& fields, const std::string& requestPath)
{
    const ReportSettings settings = ReadReportSettings(fields);
    ServerManager* manager = Singleton<ServerManager>::Instance();
    SharedPtr<Server> server = manager->GetServer(settings.name, settings.port);
    SharedPtr<ServerData> store = server ? manager->GetServerData(server) : nullptr;
    if (!store) return HttpAnswer::Page(200, "text/html", ErrorPage(requestPath));

    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    store->GetTimedSamples(ReportTimeRange(settings), samples, timings);
    // The store keeps the order samples were written in; a file that came to
    // hold them out of order still exports in time order.
    std::vector<size_t> order(samples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto earlier = [&samples](size_t a, size_t b) { return samples[a].m_time < samples[b].m_time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    // IPv6 routers live beside the samples, found by grid time.
    const std::map<uint32_t, IpAddress> routers6 = ReadRouter6(server->GetName(), server->GetPort());
    if (!routers6.empty()) {
        for (PollSample& sample : samples) {
            if (sample.m_status != PollSample::KELM_BAD_ROUTER || sample.m_routerAddress != 0) continue;
            auto found = routers6.find(sample.m_time.GetSeconds());
            if (found != routers6.end()) sample.m_router6 = found->second;
        }
    }

    HttpAnswer answer = HttpAnswer::Stream(
        200, "text/csv", std::make_unique<ExportSource>(std::move(samples), std::move(timings), std::move(order)),
        {"Content-Disposition: attachment; filename=\"" + DownloadName(server->GetName(), server->GetPort()) + "\""});
    answer.body = HEADER_LINE;
    return answer;
}

}  // namespace Kelm
