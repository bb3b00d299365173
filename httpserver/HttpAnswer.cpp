// Status lines, heads and error pages for the server's answers; see
// HttpAnswer.h.
#include "httpserver/HttpAnswer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "foundation/Strings.h"
#include "httpserver/DeferredLog.h"

namespace Kelm {

const char* StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

namespace {

// A negative length leaves Content-Length out.
std::string MakeHead(int status, const std::string& contentType, int64_t contentLength,
                     const std::vector<std::string>& extraHeaders)
{
    std::string head;
    head.reserve(128);
    head += "HTTP/1.0 ";
    head += ToString(status);
    head += ' ';
    head += StatusText(status);
    head += "\r\nContent-Type: ";
    head += contentType;
    if (contentLength >= 0) {
        head += "\r\nContent-Length: ";
        head += std::to_string(contentLength);
    }
    head += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
    if (contentType.compare(0, 9, "text/html") == 0) {
        head += "X-Frame-Options: DENY\r\nContent-Security-Policy: ";
        head += PAGE_CONTENT_SECURITY_POLICY;
        head += "\r\n";
    }
    for (const std::string& header : extraHeaders) {
        for (char c : header) head += (c == '\r' || c == '\n') ? ' ' : c;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace

std::string AnswerHead(int status, const std::string& contentType, uint64_t contentLength,
                       const std::vector<std::string>& extraHeaders)
{
    return MakeHead(status, contentType, static_cast<int64_t>(contentLength), extraHeaders);
}

std::string StreamAnswerHead(int status, const std::string& contentType, const std::vector<std::string>& extraHeaders)
{
    return MakeHead(status, contentType, -1, extraHeaders);
}

namespace {

std::string ErrorBody(int status)
{
    std::string title = ToString(status) + " " + StatusText(status);
    return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

}  // namespace

HttpAnswer HttpAnswer::Page(int status, const std::string& contentType, std::string body,
                            std::vector<std::string> headers)
{
    HttpAnswer answer;
    answer.status = status;
    answer.contentType = contentType;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

HttpAnswer HttpAnswer::Error(int status, std::vector<std::string> headers)
{
    return Page(status, "text/html", ErrorBody(status), std::move(headers));
}

HttpAnswer HttpAnswer::Stream(int status, const std::string& contentType, std::unique_ptr<AnswerSource> source,
                              std::vector<std::string> headers, int64_t length)
{
    HttpAnswer answer = Page(status, contentType, "", std::move(headers));
    answer.source = std::move(source);
    answer.length = length;
    return answer;
}

std::string HttpAnswer::Head() const
{
    if (!source) return AnswerHead(status, contentType, body.size(), headers);
    if (length < 0) return StreamAnswerHead(status, contentType, headers);
    return AnswerHead(status, contentType, static_cast<uint64_t>(length), headers);
}

namespace {

// Sends every byte, waiting for room as long as the reader keeps the pace.
// False when the peer is gone or fell behind (logged once).
bool SendPaced(int descriptor, const std::string& bytes, SendPace& pace, uint64_t& accepted)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            accepted += static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;

        const auto now = SendPace::Clock::now();
        if (now >= pace.NextCheck() && !pace.Check(now, DeliveredBytes(descriptor, accepted))) {
            DeferLog("HTTP SERVER: gave up a client that did not read its answer: " + pace.Why() + "\n");
            return false;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pace.NextCheck() - now);
        pollfd writable{descriptor, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace

bool SendAnswer(Socket& socket, HttpAnswer& answer, const SendLimits& limits)
{
    SendPace pace(limits, SendPace::Clock::now());
    uint64_t accepted = 0;
    // One write for head and body: a second small write would wait for the
    // peer's acknowledgement of the first (Nagle) before it leaves.
    std::string piece = answer.Head();
    piece += answer.body;
    bool sent = SendPaced(socket.GetDescriptor(), piece, pace, accepted);
    for (bool more = answer.source != nullptr; sent && more;) {
        piece.clear();
        more = answer.source->Produce(piece, ANSWER_PIECE_SIZE);
        sent = SendPaced(socket.GetDescriptor(), piece, pace, accepted);
    }
    if (answer.finished) answer.finished(sent);
    return sent;
}

std::string ErrorAnswer(int status, const std::vector<std::string>& extraHeaders)
{
    std::string body = ErrorBody(status);
    return AnswerHead(status, "text/html", body.size(), extraHeaders) + body;
}

std::string ContentTypeForExtension(const std::string& extension)
{
    static const struct {
        const char* extension;
        const char* type;
    } TYPES[] = {
        {"png", "image/png"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
    };
    std::string lowered = ToLower(extension);
    for (const auto& each : TYPES) {
        if (lowered == each.extension) return each.type;
    }
    return "application/octet-stream";
}

}  // namespace Kelm
