// What the webhook, the mail and Alertmanager share of libcurl: the library
// set up once, a handle with the alert time-out, TLS verification on
// against the system's CAs and, besides them, an optional CA file of the
// administrator's, no signals, and one call that performs the transfer and
// says what went wrong in words.
#pragma once

#include <curl/curl.h>

#include <string>

#include "monitor/Curl.h"

namespace Kelm {

// Seconds a whole transfer may take.
constexpr long ALERT_TRANSFER_SECONDS = 10;

class CurlTransfer {
public:
    explicit CurlTransfer(const std::string& caFile);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    CURL* Handle() { return m_handle; }
    // Performs the transfer; false with curl's own words for the failure.
    bool Perform(std::string& error);
    // The same words for a transfer a multi handle performed.
    bool Finished(CURLcode result, std::string& error);

private:
    CURL* m_handle;
    const std::string m_caFile;
    char m_error[CURL_ERROR_SIZE] = {};
};

}  // namespace Kelm
