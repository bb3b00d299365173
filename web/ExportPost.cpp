// See ExportPost.h.
#include "web/ExportPost.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "foundation/Log.h"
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

// How many samples are read from the store at a time: a few tens of
// kilobytes of lines, so an export holds about one piece, whatever its range.
constexpr size_t PIECE_SAMPLES = 512;

// The CSV lines of the samples in time order, formatted a piece at a time
// as the connection takes them. The samples themselves are read from the
// store a piece at a time too, so a year's export holds a few hundred of
// them, not a quarter of a million (a store out of time order, which needs
// sorting, is the exception: given whole).
class ExportSource : public AnswerSource {
public:
    // Read from the store as the lines are made.
    ExportSource(SharedPtr<ServerData> store, const TimeRange& range, std::map<uint32_t, IpAddress> routers6)
        : m_store(std::move(store)), m_range(range), m_from(range.GetStart()), m_routers6(std::move(routers6))
    {
    }
    // Given whole, in the given order.
    ExportSource(std::vector<PollSample> samples, std::vector<PollTimings> timings, std::vector<size_t> order,
                 std::map<uint32_t, IpAddress> routers6)
        : m_range(Time(0), Time(0)),
          m_samples(std::move(samples)),
          m_timings(std::move(timings)),
          m_order(std::move(order)),
          m_routers6(std::move(routers6))
    {
        AddRouters6();
    }

    bool Produce(std::string& out, size_t want) override
    {
        const size_t end = out.size() + want;
        while (out.size() < end) {
            if (m_next == m_order.size() && !ReadPiece()) return false;
            const size_t i = m_order[m_next++];
            out += ExportLine(m_samples[i], m_timings[i]);
        }
        return true;
    }

private:
    // The next piece from the store; false when there is none.
    bool ReadPiece()
    {
        if (!m_store) return false;
        if (!m_store->GetTimedSamplesPiece(m_range, m_from, PIECE_SAMPLES, m_samples, m_timings)) {
            Log("EXPORT: the samples of " + m_store->GetName() + " came out of time order; the export ends here\n");
            m_store = nullptr;
            return false;
        }
        if (m_samples.empty()) {
            m_store = nullptr;
            return false;
        }
        // A piece never splits the samples of one second.
        m_from = Time(m_samples.back().m_time.GetSeconds() + 1);
        m_order.resize(m_samples.size());
        for (size_t i = 0; i < m_order.size(); ++i) m_order[i] = i;
        m_next = 0;
        AddRouters6();
        return true;
    }

    // IPv6 routers live beside the samples, found by grid time.
    void AddRouters6()
    {
        if (m_routers6.empty()) return;
        for (PollSample& sample : m_samples) {
            if (sample.m_status != PollSample::KELM_BAD_ROUTER || sample.m_routerAddress != 0) continue;
            auto found = m_routers6.find(sample.m_time.GetSeconds());
            if (found != m_routers6.end()) sample.m_router6 = found->second;
        }
    }

    SharedPtr<ServerData> m_store;  // null once it has given everything
    const TimeRange m_range;
    Time m_from;
    std::vector<PollSample> m_samples;
    std::vector<PollTimings> m_timings;
    std::vector<size_t> m_order;
    size_t m_next = 0;  // of m_order
    const std::map<uint32_t, IpAddress> m_routers6;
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

    const TimeRange range = ReportTimeRange(settings);
    std::map<uint32_t, IpAddress> routers6 = ReadRouter6(server->GetName(), server->GetPort());
    std::unique_ptr<ExportSource> source;
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    if (store->GetTimedSamplesPiece(range, range.GetStart(), 0, samples, timings)) {
        source = std::make_unique<ExportSource>(store, range, std::move(routers6));
    } else {
        // The store keeps the order samples were written in; a file that
        // came to hold them out of order still exports in time order.
        store->GetTimedSamples(range, samples, timings);
        std::vector<size_t> order(samples.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto earlier = [&samples](size_t a, size_t b) { return samples[a].m_time < samples[b].m_time; };
        std::stable_sort(order.begin(), order.end(), earlier);
        source = std::make_unique<ExportSource>(std::move(samples), std::move(timings), std::move(order),
                                                std::move(routers6));
    }

    HttpAnswer answer = HttpAnswer::Stream(
        200, "text/csv", std::move(source),
        {"Content-Disposition: attachment; filename=\"" + DownloadName(server->GetName(), server->GetPort()) + "\""});
    answer.body = HEADER_LINE;
    return answer;
}

}  // namespace Kelm
