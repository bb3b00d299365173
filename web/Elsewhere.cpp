// See Elsewhere.h.
#include "web/Elsewhere.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "alert/CurlTransfer.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/PollSample.h"
#include "monitor/Vantage.h"

namespace Kelm {

namespace {

// How long one view is reused before Prometheus is asked again.
constexpr auto VIEW_KEPT = std::chrono::seconds(10);
// Used as both the connect time-out and the whole transfer's time-out.
constexpr long QUESTION_MS = 2000;
// Each vantage's status of each server, with the vantage's name.
constexpr const char* QUERY = "farview_status * on (instance) group_left (vantage) farview_vantage_info";
// An answer larger than this is cut off by Collect, and the transfer fails.
constexpr size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

// The one shared state behind GetElsewhereView, SetElsewhereSource and ForgetElsewhereView.
struct Source {
    std::mutex mutex;  // guards everything here; held while asking (at most QUESTION_MS)
    std::string url;
    std::string caFile;
    std::shared_ptr<const ElsewhereView> view;
    std::chrono::steady_clock::time_point askedAt;
};

Source& TheSource()
{
    // Allocated on first use and never deleted.
    static Source* s_source = new Source();
    return *s_source;
}

// libcurl write callback that appends each chunk to the answer string. Returning a count other
// than the one handed in makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* answer)
{
    std::string& text = *static_cast<std::string*>(answer);
    if (text.size() + size * count > MAX_ANSWER_BYTES) return 0;  // ends the transfer
    text.append(data, size * count);
    return size * count;
}

// These four statuses are counted as down. Good is counted apart, and every other status is
// unknown.
bool IsDown(int status)
{
    return status == PollSample::KELM_UNKNOWN_CAUSE || status == PollSample::KELM_SERVER_DOWN ||
           status == PollSample::KELM_BAD_ROUTER || status == PollSample::KELM_ANSWER_FAULT;
}

std::shared_ptr<const ElsewhereView> Ask(const std::string& url, const std::string& caFile)
{
    auto view = std::make_shared<ElsewhereView>();
    CurlTransfer transfer(caFile);
    CURL* curl = transfer.Handle();
    std::string answer;
    std::string target = url + (!url.empty() && url.back() == '/' ? "" : "/") + "api/v1/query?query=";
    if (curl) {
        char* query = curl_easy_escape(curl, QUERY, 0);
        target += query ? query : "";
        curl_free(query);
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        // Only http and https are allowed, so the configured URL cannot make libcurl use any other
        // protocol.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, QUESTION_MS);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, QUESTION_MS);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    }
    std::string error;
    if (!transfer.Perform(error)) {
        view->problem = error;
        return view;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that completes can still carry an error page. Only status 200 is parsed.
    if (status != 200) {
        view->problem = "Prometheus answered HTTP " + ToString(static_cast<int>(status));
        return view;
    }
    // The daemon's own vantage name is passed in so that ReadElsewhereAnswer can set badHere.
    ReadElsewhereAnswer(answer, GetVantageName(), *view);
    return view;
}

}  // namespace

const ElsewhereCounts* ElsewhereView::Find(const std::string& host, int port) const
{
    // The host is lowered here because ReadElsewhereAnswer stores its keys lowered, so a lookup
    // ignores case.
    const auto found = servers.find({ToLower(host), port});
    return found == servers.end() ? nullptr : &found->second;
}

void SetElsewhereSource(const std::string& prometheusUrl, const std::string& caFile)
{
    Source& source = TheSource();
    std::lock_guard<std::mutex> locker(source.mutex);
    source.url = prometheusUrl;
    source.caFile = caFile;
    // The old view is dropped so that the next page asks the new source at once.
    source.view.reset();
}

void ForgetElsewhereView()
{
    Source& source = TheSource();
    std::lock_guard<std::mutex> locker(source.mutex);
    source.view.reset();
}

std::shared_ptr<const ElsewhereView> GetElsewhereView()
{
    Source& source = TheSource();
    // Pages that come while one asks wait for its answer: never longer
    // than the question's time-out.
    std::lock_guard<std::mutex> locker(source.mutex);
    if (source.url.empty()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    // Asks when there is no view yet or when the view is VIEW_KEPT old. Failed views are cached
    // like answers. askedAt is the time before the question, so the wait on Prometheus counts
    // toward the 10 seconds.
    if (!source.view || now - source.askedAt >= VIEW_KEPT) {
        source.view = Ask(source.url, source.caFile);
        source.askedAt = now;
    }
    return source.view;
}

bool ReadElsewhereAnswer(const std::string& body, const std::string& here, ElsewhereView& view)
{
    // Servers are cleared first, so a malformed answer leaves an empty view carrying only the
    // problem.
    view.servers.clear();
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || answer.value("status", "") != "success" ||
        !answer.contains("data") || !answer["data"].is_object() || !answer["data"].contains("result") ||
        !answer["data"]["result"].is_array()) {
        view.problem = "Prometheus's answer is not a query result";
        return false;
    }
    for (const Json& sample : answer["data"]["result"]) {
        if (!sample.is_object() || !sample.contains("metric") || !sample.contains("value")) continue;
        const Json& metric = sample["metric"];
        const Json& value = sample["value"];
        // Each result needs a metric object and a two-element value whose second element is the
        // status as a string, as in [time, "3"]. Other results are skipped.
        if (!metric.is_object() || !value.is_array() || value.size() != 2 || !value[1].is_string()) continue;
        const std::string host = metric.value("host", "");
        const int port = std::atoi(metric.value("port", "0").c_str());
        const std::string vantage = metric.value("vantage", "");
        // A missing port defaults to "0" and is skipped, like any port outside 1 to 65535 or an
        // empty host.
        if (host.empty() || port < 1 || port > 65535) continue;
        const int status = std::atoi(value[1].get<std::string>().c_str());
        // Results from several vantages for one host and port add up in one entry, each result
        // counting one vantage.
        ElsewhereCounts& counts = view.servers[{ToLower(host), port}];
        ++counts.vantages;
        if (status == PollSample::KELM_GOOD) {
            ++counts.good;
        } else if (IsDown(status)) {
            ++counts.bad;
            if (vantage == here) counts.badHere = true;
        } else {
            ++counts.unknown;
        }
    }
    view.problem.clear();
    return true;
}

// Down wins over good. With bad 1, badHere and 3 vantages, the text is "only here". With bad 2 of
// 3, it is "down from 2 of 3 places". With a single vantage, "only here" is never used. Unknowns
// are not named.
std::string ElsewhereText(const ElsewhereCounts& counts)
{
    if (counts.vantages == 0) return "seen from no place";
    const std::string of = " of " + ToString(counts.vantages) + (counts.vantages == 1 ? " place" : " places");
    if (counts.bad == 1 && counts.badHere && counts.vantages > 1) return "only here";
    if (counts.bad > 0) return "down from " + ToString(counts.bad) + of;
    return "good from " + ToString(counts.good) + of;
}

std::string ElsewhereNoteHtml()
{
    const std::shared_ptr<const ElsewhereView> view = GetElsewhereView();
    // The note appears only when Prometheus is configured and the last question failed.
    if (!view || view->problem.empty()) return "";
    return "<p class=\"note\">Prometheus cannot be asked how the other places see the servers (" +
           HtmlEscape(view->problem) + "): this board shows this place's own view.</p>";
}

std::string ElsewhereItemHtml(const std::string& host, int port)
{
    const std::shared_ptr<const ElsewhereView> view = GetElsewhereView();
    const ElsewhereCounts* counts = view ? view->Find(host, port) : nullptr;
    // Empty when no source is set or when no vantage reported this server.
    if (counts == nullptr) return "";
    return "<div class=\"since elsewhere\">" + ElsewhereText(*counts) + "</div>";
}

Json ElsewhereJson(const std::string& host, int port)
{
    const std::shared_ptr<const ElsewhereView> view = GetElsewhereView();
    const ElsewhereCounts* counts = view ? view->Find(host, port) : nullptr;
    // JSON null, not an empty object, when there is no view or the server is not in it.
    if (counts == nullptr) return nullptr;
    return Json{{"good", counts->good}, {"bad", counts->bad}, {"unknown", counts->unknown},
                {"vantages", counts->vantages}};
}

}  // namespace Kelm
