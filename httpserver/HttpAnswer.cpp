// Status lines, heads and error pages for the server's answers; see
// HttpAnswer.h.
#include "httpserver/HttpAnswer.h"

#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

// Maps a code the server uses to its reason phrase, e.g. 404 to "Not Found"; any other code gives
// "Unknown".
const char* StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 201: return "Created";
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
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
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
    // Order of the head: status line, Content-Type, optional Content-Length, Connection and
    // nosniff, HTML-only headers, extra headers, blank line. MakeHead(204, "text/plain", 0, {})
    // gives "HTTP/1.0 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n..." and
    // ends in "\r\n\r\n".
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
    // A prefix test, so "text/html; charset=utf-8" also gets the frame and policy headers.
    if (contentType.compare(0, 9, "text/html") == 0) {
        head += "X-Frame-Options: DENY\r\n";
        // A page that brings a policy of its own (one that admits its inline
        // style by hash) sends that one instead.
        bool ownPolicy = false;
        for (const std::string& header : extraHeaders) {
            // The header name is matched exactly as written, capitals and colon included.
            if (header.compare(0, 24, "Content-Security-Policy:") == 0) ownPolicy = true;
        }
        if (!ownPolicy) {
            head += "Content-Security-Policy: ";
            head += PAGE_CONTENT_SECURITY_POLICY;
            head += "\r\n";
        }
    }
    for (const std::string& header : extraHeaders) {
        // Each CR or LF becomes a blank, so an extra header stays one line of the same length.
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

// For 404 the title is "404 Not Found", used both in <title> and <h1>.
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

HttpAnswer HttpAnswer::ErrorFor(const std::string& target, int status, const std::string& message,
                                std::vector<std::string> headers)
{
    // Under API_PATH_PREFIX the message is escaped by JsonString and wrapped as {"error":...};
    // elsewhere message is not used.
    if (!StartsWith(target, API_PATH_PREFIX)) return Error(status, std::move(headers));
    return Page(status, "application/json", "{\"error\":" + JsonString(message) + "}\n", std::move(headers));
}

HttpAnswer HttpAnswer::Stream(int status, const std::string& contentType, std::unique_ptr<AnswerSource> source,
                              std::vector<std::string> headers, int64_t length)
{
    // Built through Page with an empty body, so status, type and headers are set in one place; a
    // caller may still fill body with bytes to go out before the source's pieces.
    HttpAnswer answer = Page(status, contentType, "", std::move(headers));
    answer.source = std::move(source);
    answer.length = length;
    return answer;
}

std::string HttpAnswer::Head() const
{
    // Without a source, Content-Length is the body string's size. With one, length is used as
    // given, so when known it must count the body string's bytes as well.
    if (!source) return AnswerHead(status, contentType, body.size(), headers);
    if (length < 0) return StreamAnswerHead(status, contentType, headers);
    return AnswerHead(status, contentType, static_cast<uint64_t>(length), headers);
}

// The head and page are returned as one string, ready for a single write.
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
    // The extension comes without its dot and is compared lower-cased, so "PNG" gives "image/png".
    std::string lowered = ToLower(extension);
    for (const auto& each : TYPES) {
        if (lowered == each.extension) return each.type;
    }
    return "application/octet-stream";
}

}  // namespace Kelm
