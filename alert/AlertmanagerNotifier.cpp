// See AlertmanagerNotifier.h. The posts of one round share a curl multi
// handle: each transfer keeps the alert time-out of its own, and the round
// ends when the last one does.
#include "alert/AlertmanagerNotifier.h"

#include <algorithm>
#include <memory>

#include "alert/AlertSettings.h"
#include "alert/CurlTransfer.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

size_t Discard(char*, size_t size, size_t count, void*)
{
    // Returning the full size tells curl the response was taken; the body is thrown away.
    return size * count;
}

}  // namespace

AlertmanagerNotifier::AlertmanagerNotifier(std::vector<std::string> baseUrls, const std::string& token,
                                           const std::string& caFile, const AlertmanagerSource& source,
                                           long timeoutSeconds)
    : m_baseUrls(std::move(baseUrls)),
      m_token(token),
      m_caFile(caFile),
      m_source(source),
      m_timeoutSeconds(std::clamp(timeoutSeconds, 1L, ALERT_TRANSFER_SECONDS))
{
}

std::string AlertmanagerNotifier::AlertsUrl(const std::string& baseUrl)
{
    return baseUrl + (!baseUrl.empty() && baseUrl.back() == '/' ? "" : "/") + "api/v2/alerts";
}

std::vector<std::string> AlertmanagerNotifier::Post(const std::vector<AlertmanagerAlert>& alerts)
{
    const std::string body = AlertmanagerBody(alerts);
    const std::string authorization = "Authorization: Bearer " + m_token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // The bearer header is added only when a token is set.
    if (!m_token.empty()) headers = curl_slist_append(headers, authorization.c_str());

    // One error per base URL, at the same index as in m_baseUrls.
    std::vector<std::string> errors(m_baseUrls.size());
    std::vector<std::unique_ptr<CurlTransfer>> transfers;
    std::vector<std::string> urls;
    CURLM* multi = curl_multi_init();
    for (size_t i = 0; i < m_baseUrls.size(); ++i) {
        urls.push_back(AlertsUrl(m_baseUrls[i]));
        transfers.push_back(std::make_unique<CurlTransfer>(m_caFile));
        CURL* curl = transfers.back()->Handle();
        if (curl == nullptr || multi == nullptr) {
            errors[i] = "curl could not be set up";
            continue;
        }
        curl_easy_setopt(curl, CURLOPT_URL, urls.back().c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // curl does not copy POSTFIELDS or the header list, so body and headers must live until
        // the multi handle is cleaned up below.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_timeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_timeoutSeconds);
        // The URL index rides on the handle, so the completion message can find its errors entry.
        curl_easy_setopt(curl, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
        curl_multi_add_handle(multi, curl);
        // This text stays as the result for any transfer that never sends a completion message.
        errors[i] = "the post did not finish";
    }
    for (int running = 1; multi != nullptr && running > 0;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // Waits up to a second for activity on the sockets, then drives the transfers again until
        // none runs.
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = multi ? curl_multi_info_read(multi, &left) : nullptr) {
        if (message->msg != CURLMSG_DONE) continue;
        void* index = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index);
        const size_t i = reinterpret_cast<size_t>(index);
        // When Finished returns false, the HTTP status is not read and errors[i] keeps what
        // Finished left.
        if (!transfers[i]->Finished(message->data.result, errors[i])) continue;
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        // Any 2xx status clears the error; for example, 400 gives "Alertmanager answered HTTP
        // 400".
        errors[i] = status >= 200 && status <= 299 ? ""
                                                   : "Alertmanager answered HTTP " + ToString(static_cast<int>(status));
    }
    for (const std::unique_ptr<CurlTransfer>& transfer : transfers) {
        // Handles are taken off the multi handle before it is cleaned up; the transfers themselves
        // are released when the vector goes out of scope.
        if (multi && transfer->Handle()) curl_multi_remove_handle(multi, transfer->Handle());
    }
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return errors;
}

bool AlertmanagerNotifier::Send(const AlertBatch& batch, std::string& error)
{
    std::vector<AlertmanagerAlert> alerts;
    // Each alert of the batch becomes a test alert at that alert's time, and all of them go in one
    // post per URL.
    for (const Alert& alert : batch.alerts) alerts.push_back(TestAlert(m_source, alert.time));
    const std::vector<std::string> errors = Post(alerts);
    for (size_t i = 0; i < errors.size(); ++i) {
        if (errors[i].empty()) continue;
        // Reports only the first failing URL, masked, as the error.
        error = WithoutCredentials(m_baseUrls[i]) + ": " + errors[i];
        return false;
    }
    return true;
}

}  // namespace Kelm
