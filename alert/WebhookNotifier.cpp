// See WebhookNotifier.h.
#include "alert/WebhookNotifier.h"

#include "alert/CurlTransfer.h"
#include "foundation/Json.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// The answer's body is not wanted; it is read and dropped.
size_t Discard(char*, size_t size, size_t count, void*)
{
    // Claiming every byte keeps libcurl going; returning less would fail the transfer.
    return size * count;
}

}  // namespace

WebhookNotifier::WebhookNotifier(const std::string& url, const std::string& caFile, const std::string& publicUrl)
    : m_url(url), m_caFile(caFile), m_publicUrl(publicUrl)
{
}

std::string WebhookNotifier::Body(const AlertBatch& batch) const
{
    const std::string text = JsonString(batch.Text());
    // The same escaped text goes under both "text" and "content", so services reading either key
    // show the message.
    std::string body = "{\"text\":" + text + ",\"content\":" + text;
    if (batch.IsGrouped()) {
        // A grouped batch adds the alert count and one facts object per alert in "servers".
        body += ",\"count\":" + ToString(static_cast<unsigned>(batch.alerts.size())) + ",\"servers\":[";
        for (size_t i = 0; i < batch.alerts.size(); ++i) {
            if (i > 0) body += ",";
            body += AlertFactsJson(batch.alerts[i], m_publicUrl);
        }
        return body + "]}";
    }
    // The single alert's facts beside the text: its object without the braces.
    const std::string facts = AlertFactsJson(batch.alerts.front(), m_publicUrl);
    // substr(1) drops the facts' opening brace, and their closing brace then ends the body. For
    // example, {"host":"a"} gives {"text":…,"content":…,"host":"a"}.
    return body + "," + facts.substr(1);
}

bool WebhookNotifier::Send(const AlertBatch& batch, std::string& error)
{
    CurlTransfer transfer(m_caFile);
    CURL* curl = transfer.Handle();
    const std::string body = Body(batch);
    // The header list is built even without a handle, and it is freed after Perform whatever the
    // result.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl reads body through this pointer during Perform, so body stays alive until then
        // as a local.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    }
    bool sent = transfer.Perform(error);
    if (sent) {
        long status = 0;
        // The status is read only after a transfer that completed. Any answer outside 200 to 299,
        // such as 404, turns the result into a failure.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            error = "the webhook answered HTTP " + ToString(static_cast<int>(status));
            sent = false;
        }
    }
    curl_slist_free_all(headers);
    return sent;
}

}  // namespace Kelm
