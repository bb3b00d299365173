// What the webhook and the mail share of libcurl: the library set up once,
// a handle with the alert time-out, TLS verification on (with an optional
// CA file of the administrator's), no signals, and one call that performs
// the transfer and says what went wrong in words.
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

private:
    CURL* m_handle;
    char m_error[CURL_ERROR_SIZE] = {};
};

}  // namespace Kelm
