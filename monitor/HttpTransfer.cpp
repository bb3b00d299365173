// See HttpTransfer.h.
#include "monitor/HttpTransfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/CheckSettings.h"
#include "monitor/Curl.h"

namespace Kelm {

namespace {

// No body is kept past its first MiB: the keyword must appear within it.
constexpr size_t MAX_BODY = 1024 * 1024;

// curl's receive buffer. Its default (16 KiB) is held by every transfer in
// flight, and thousands run at every grid time; a check reads a small
// answer, so a few KiB cost nothing but spare most of that memory.
constexpr long RECEIVE_BUFFER = 4096;

// The TLS context's slot for the TlsProgress of the transfer whose
// connection it serves: libcurl makes one context per connection, and the
// OpenSSL callbacks get the context, not the transfer.
int TlsProgressIndex()
{
    static const int s_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_index;
}

HttpTransfer::TlsProgress* ProgressOf(const SSL* ssl)
{
    if (ssl == nullptr) return nullptr;
    return static_cast<HttpTransfer::TlsProgress*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsProgressIndex()));
}

// The CA store of the current check_ca_file, with a reference for the
// caller; built again only when the setting names another file.
X509_STORE* TakeSharedCaStore()
{
    static std::mutex s_mutex;
    static X509_STORE* s_store = nullptr;  // guarded by s_mutex
    static std::string s_builtFor;         // guarded by s_mutex
    const std::string caFile = GetCheckSettings().caFile;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_store == nullptr || s_builtFor != caFile) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        X509_STORE_set_default_paths(store);
        if (!caFile.empty() && X509_STORE_load_file(store, caFile.c_str()) != 1) {
            Log("CHECK: the CA file " + caFile + " could not be read; only the system's CAs are trusted.\n");
        }
        if (s_store != nullptr) X509_STORE_free(s_store);
        s_store = store;
        s_builtFor = caFile;
    }
    return X509_STORE_up_ref(s_store) == 1 ? s_store : nullptr;
}

int NoteLeafExpiry(int preverified, X509_STORE_CTX* context)
{
    const SSL* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    HttpTransfer::TlsProgress* tls = ProgressOf(ssl);
    if (tls == nullptr) return preverified;
    tls->certificateSeen = true;
    if (X509_STORE_CTX_get_error_depth(context) == 0) {
        X509* leaf = X509_STORE_CTX_get_current_cert(context);
        tm fields{};
        if (leaf != nullptr && ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &fields) == 1) {
            tls->leafExpiry = static_cast<int64_t>(timegm(&fields));
        }
    }
    return tls->verifying ? preverified : 1;
}

void NoteHandshakeDone(const SSL* ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    if (HttpTransfer::TlsProgress* tls = ProgressOf(ssl)) tls->handshakeDone = true;
}

int64_t InfoMicroseconds(CURL* handle, CURLINFO info)
{
    curl_off_t value = 0;
    if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
    return static_cast<int64_t>(value);
}

// The answer fault of a transfer that connected but failed. verifyResult
// is the certificate's verification, X509_V_OK when the handshake never
// reached a certificate; handshakeCut says a TLS handshake began and
// failed.
uint32_t FaultOfError(CURLcode code, long verifyResult, bool handshakeCut)
{
    switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
        return ANSWER_TOO_MANY_REDIRECTS;
    case CURLE_PEER_FAILED_VERIFICATION:
        return verifyResult == X509_V_ERR_CERT_HAS_EXPIRED ? ANSWER_CERT_EXPIRED : ANSWER_CERT_NOT_TRUSTED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        // A handshake the peer broke off after a failed verification still
        // names the certificate.
        if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED) return ANSWER_CERT_EXPIRED;
        if (verifyResult != X509_V_OK) return ANSWER_CERT_NOT_TRUSTED;
        return ANSWER_TLS_FAILED;
    default:
        // A connection lost while the handshake was under way.
        return handshakeCut ? ANSWER_TLS_FAILED : ANSWER_NO_ANSWER;
    }
}

}  // namespace

size_t HttpTransfer::KeepBody(char* bytes, size_t size, size_t count, void* user)
{
    Body& body = *static_cast<Body*>(user);
    const size_t length = size * count;
    // Without a keyword nothing of the body matters; with one, its first
    // MiB. Stopping early ends the transfer with CURLE_WRITE_ERROR.
    if (!body.wanted) return 0;
    const size_t room = MAX_BODY - body.kept.size();
    body.kept.append(bytes, std::min(room, length));
    return body.kept.size() >= MAX_BODY ? 0 : length;
}

// libcurl's hook into each connection's TLS context: the shared CA store,
// the callbacks that note the leaf's expiry and the handshake's end,
// keeping curl's own mode, and the transfer's account in the context for
// them. libcurl calls it once the TCP connection is made, as the handshake
// begins: the moment is the connection's.
CURLcode HttpTransfer::PrepareTls(CURL*, void* sslContext, void* user)
{
    TlsProgress& tls = *static_cast<TlsProgress*>(user);
    tls = TlsProgress{.tcpConnectedAt = MonotonicMicroseconds(), .verifying = tls.verifying};
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    if (SSL_CTX_set_ex_data(context, TlsProgressIndex(), &tls) != 1) {
        Log("CHECK: SSL_CTX_set_ex_data failed.\n");
        return CURLE_SSL_CONNECT_ERROR;
    }
    // The context takes over the reference.
    if (X509_STORE* store = TakeSharedCaStore()) SSL_CTX_set_cert_store(context, store);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &NoteLeafExpiry);
    SSL_CTX_set_info_callback(context, &NoteHandshakeDone);
    return CURLE_OK;
}

HttpTransfer::HttpTransfer(const Check& check, const IpAddress& address, int64_t transferMs)
    : m_check(check), m_start(MonotonicMicroseconds())
{
    InitialiseCurl();
    m_handle = curl_easy_init();
    if (m_handle == nullptr) {
        Log("CHECK: curl_easy_init failed.\n");
        return;
    }
    m_body.wanted = !check.m_keyword.empty();
    m_tls.verifying = check.m_tlsVerify;
    m_headers = curl_slist_append(nullptr, "Connection: close");
    // A literal in the URL needs no look-up; a name maps to its address
    // ("alpha:443:10.0.0.1", "v6box:8443:[::1]").
    if (!IpAddress::FromText(check.m_host).IsSet()) {
        std::string entry = check.m_host + ":" + ToString(check.m_port) + ":";
        if (address.IsIpv6()) {
            entry += '[';
            entry += address.GetText();
            entry += ']';
        } else {
            entry += address.GetText();
        }
        m_pinned = curl_slist_append(nullptr, entry.c_str());
    }

    CURL* handle = m_handle;
    curl_easy_setopt(handle, CURLOPT_URL, check.m_url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Farview/1.0");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_RESOLVE, m_pinned);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(transferMs));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transferMs));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, check.m_followRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &KeepBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &m_body);
    // Every check measures a connection and a handshake of its own: a
    // multi handle would otherwise hand a transfer another's connection,
    // or resume another's TLS session without showing its certificate.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Nor does it share its name cache, where the pinned address goes: in
    // the multi handle's, every host's pin would stay for the handle's
    // life, and another transfer's pin for the same host and port could
    // replace it before it connects.
    m_names = curl_share_init();
    if (m_names != nullptr && curl_share_setopt(m_names, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK) {
        curl_easy_setopt(handle, CURLOPT_SHARE, m_names);
    } else {
        Log("CHECK: curl_share_init failed.\n");
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, check.m_tlsVerify ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, check.m_tlsVerify ? 2L : 0L);
    // The CAs come from the shared store alone: no handle loads a file.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &PrepareTls);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &m_tls);
}

HttpTransfer::~HttpTransfer()
{
    if (m_handle != nullptr) curl_easy_cleanup(m_handle);
    // Only once no handle uses it.
    if (m_names != nullptr) curl_share_cleanup(m_names);
    curl_slist_free_all(m_headers);
    curl_slist_free_all(m_pinned);
}

void HttpTransfer::Begin()
{
    m_performStart = MonotonicMicroseconds();
}

void HttpTransfer::Judge(CURLcode code, ProbeResult& result) const
{
    PollTimings& timings = result.m_timings;
    if (m_handle == nullptr || m_performStart == 0) {
        timings.m_totalUs = timings.m_resolveUs + MonotonicMicroseconds() - m_start;
        return;
    }
    const TlsProgress& tls = m_tls;
    result.m_certExpires = tls.leafExpiry;

    long httpStatus = 0;
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &httpStatus);
    // libcurl reports a failed verification for a handshake that broke off
    // before any certificate came: only a certificate seen has a result.
    long verifyResult = X509_V_OK;
    if (tls.certificateSeen) curl_easy_getinfo(m_handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    const int64_t looked = InfoMicroseconds(m_handle, CURLINFO_NAMELOOKUP_TIME_T);
    const int64_t connected = InfoMicroseconds(m_handle, CURLINFO_CONNECT_TIME_T);
    const int64_t handshaken = InfoMicroseconds(m_handle, CURLINFO_APPCONNECT_TIME_T);
    const int64_t requestSent = InfoMicroseconds(m_handle, CURLINFO_PRETRANSFER_TIME_T);
    const int64_t firstByte = InfoMicroseconds(m_handle, CURLINFO_STARTTRANSFER_TIME_T);
    long redirects = 0;
    curl_easy_getinfo(m_handle, CURLINFO_REDIRECT_COUNT, &redirects);

    timings.m_totalUs = timings.m_resolveUs + MonotonicMicroseconds() - m_start;
    // Only these end a transfer before its connection is made (a time-out
    // that comes later has a connect time, or a handshake under way), and
    // only before the server answered anything: a redirect it sent to a
    // name that does not resolve, or to a port that refuses, is its
    // answer's fault.
    const bool beforeConnection =
        redirects == 0 &&
        (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         (code == CURLE_OPERATION_TIMEDOUT && connected == 0 && tls.tcpConnectedAt == 0));
    result.m_connected = !beforeConnection;
    if (!result.m_connected) return;

    // libcurl leaves the connect time at 0 when the handshake fails; the
    // handshake's start is then the connection's time.
    if (connected > 0) {
        timings.m_connectUs = connected - looked;
    } else if (tls.tcpConnectedAt != 0) {
        timings.m_connectUs = std::max<int64_t>(tls.tcpConnectedAt - m_performStart - looked, 0);
    }
    if (handshaken > 0) timings.m_tlsUs = handshaken - connected;
    // A connection closed without a word still gets a transfer start time
    // from libcurl: no byte came, so there is no first byte to report.
    if (firstByte > 0 && code != CURLE_GOT_NOTHING) timings.m_firstByteUs = firstByte - requestSent;
    result.m_httpStatus = static_cast<int>(httpStatus);

    // A body cut short on purpose is an answer, not a failure.
    const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && httpStatus != 0);
    if (!answered) {
        result.m_status = PollSample::KELM_ANSWER_FAULT;
        result.m_faultCode = FaultOfError(code, verifyResult, tls.tcpConnectedAt != 0 && !tls.handshakeDone);
    } else if (!IsStatusAccepted(m_check.m_statuses, static_cast<int>(httpStatus))) {
        result.m_status = PollSample::KELM_ANSWER_FAULT;
        result.m_faultCode = static_cast<uint32_t>(httpStatus);
    } else if (!m_check.m_keyword.empty()) {
        const bool found = m_body.kept.find(m_check.m_keyword) != std::string::npos;
        if (found == m_check.m_keywordAbsent) {
            result.m_status = PollSample::KELM_ANSWER_FAULT;
            result.m_faultCode = found ? ANSWER_KEYWORD_FOUND : ANSWER_KEYWORD_MISSING;
        }
    }
}

}  // namespace Kelm
