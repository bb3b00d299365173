// One check's transfer: its curl easy handle set up for the check's GET and
// pinned to the address its host resolved to, what the transfer gathers
// while it runs (the body as far as the keyword needs it, how far the TLS
// handshake came), and the judging of the finished transfer into a
// ProbeResult. Running it is someone else's: a multi handle on an event
// loop (CheckTransfers) runs many at once on one thread.
//
// Everything a transfer notes while it runs is its own, reached from the
// callbacks through their user pointers and the TLS context's ex_data,
// never through thread-local or shared state: transfers that share a thread
// interleave their handshakes.
//
//     HttpTransfer transfer(check, address, transferMs);
//     ...add transfer.Handle() to a multi handle, run it to CURLMSG_DONE...
//     transfer.Judge(code, result);   // result has its resolution in already
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "monitor/Check.h"
#include "monitor/Probe.h"
#include "net/IpAddress.h"

namespace Kelm {

class HttpTransfer {
public:
    // How far the TLS handshake of the transfer's current connection came.
    // libcurl gives no connect time for a handshake that fails, and its
    // verify result is not the certificate's when the handshake never
    // reached one, so the transfer keeps its own account.
    struct TlsProgress {
        int64_t tcpConnectedAt = 0;    // monotonic time the handshake began (the TCP connection was made); 0: none
        bool certificateSeen = false;  // the server's certificate was verified
        bool handshakeDone = false;    // the handshake completed
        int64_t leafExpiry = 0;        // the leaf certificate's expiry (Unix time), 0 when none
        // Whether the certificate is verified. When it is not, the chain is
        // still walked to its leaf so the expiry is noted.
        bool verifying = true;
    };

    // Gives up after transferMs. Handle() is null when curl_easy_init
    // failed (logged).
    HttpTransfer(const Check& check, const IpAddress& address, int64_t transferMs);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    CURL* Handle() const { return m_handle; }
    // Call as the handle goes to curl: the transfer's clock starts.
    void Begin();
    // Fills result's connection, answer, certificate expiry and timings
    // (the resolution's are in already) from the transfer that ended with
    // code, or from none when there is no handle or it never ran.
    void Judge(CURLcode code, ProbeResult& result) const;

private:
    struct Body {
        std::string kept;
        bool wanted = false;  // the check has a keyword
    };
    static size_t KeepBody(char* bytes, size_t size, size_t count, void* user);
    static CURLcode PrepareTls(CURL*, void* sslContext, void* user);

    Check m_check;
    CURL* m_handle = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_pinned = nullptr;
    CURLSH* m_names = nullptr;  // the transfer's own name cache, holding its pin
    Body m_body;
    TlsProgress m_tls;
    int64_t m_start = 0;         // monotonic: the transfer was made
    int64_t m_performStart = 0;  // monotonic: the handle went to curl
};

}  // namespace Kelm
