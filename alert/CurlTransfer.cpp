// See CurlTransfer.h.
#include "alert/CurlTransfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Kelm {

namespace {

// The context trusts a store of the system's CAs and the administrator's
// file besides them (CURLOPT_CAINFO would have replaced the system's). A
// file that cannot be read adds nothing, so a certificate it would have
// vouched for is refused.
CURLcode AddCaFile(CURL*, void* sslContext, void* caFile)
{
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    X509_STORE_set_default_paths(store);
    X509_STORE_load_file(store, static_cast<const std::string*>(caFile)->c_str());
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

}  // namespace

CurlTransfer::CurlTransfer(const std::string& caFile) : m_caFile(caFile)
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
    if (!m_caFile.empty()) {
        curl_easy_setopt(m_handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile);
        curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&m_caFile));
    }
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
    return Finished(curl_easy_perform(m_handle), error);
}

bool CurlTransfer::Finished(CURLcode result, std::string& error)
{
    if (result == CURLE_OK) return true;
    error = m_error[0] != '\0' ? m_error : curl_easy_strerror(result);
    return false;
}

}  // namespace Kelm
