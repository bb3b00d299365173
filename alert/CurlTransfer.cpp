// See CurlTransfer.h.
#include "alert/CurlTransfer.h"

namespace Kelm {

CurlTransfer::CurlTransfer(const std::string& caFile)
{
    InitialiseCurl();
    m_handle = curl_easy_init();
    if (m_handle == nullptr) return;
    curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_error);
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, ALERT_TRANSFER_SECONDS);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, ALERT_TRANSFER_SECONDS);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(m_handle, CURLOPT_CAINFO, caFile.c_str());
}

CurlTransfer::~CurlTransfer()
{
    if (m_handle) curl_easy_cleanup(m_handle);
}

bool CurlTransfer::Perform(std::string& error)
{
    if (m_handle == nullptr) {
        error = "curl_easy_init failed";
        return false;
    }
    m_error[0] = '\0';
    CURLcode result = curl_easy_perform(m_handle);
    if (result == CURLE_OK) return true;
    error = m_error[0] != '\0' ? m_error : curl_easy_strerror(result);
    return false;
}

}  // namespace Kelm
