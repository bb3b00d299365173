// The pieces of an HTTP/1.0 answer. Every answer the server gives, a page,
// a file or an error, starts with the head built here: status line,
// Content-Type, Content-Length, "Connection: close", the safety headers,
// then the caller's extra header lines and the blank line. A handler
// returns its answer as an HttpAnswer (status, type, headers, and a body
// string or a source that makes the body in pieces while it is sent); the
// server writes it, head and first bytes in one write.
//
// The safety headers are added here, not by the handlers, so no answer can
// go out without them: every answer says "X-Content-Type-Options: nosniff"
// (a browser never guesses another type than the one given), and every HTML
// answer (the pages, the form answers, the error pages) also forbids being
// framed and carries a Content-Security-Policy that lets the pages do what
// they do (images, stylesheets and form posts to this same server) and
// nothing else: no scripts, no inline styles, no plugins, no framing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/SendPace.h"
#include "net/Socket.h"

namespace Kelm {

// The policy of every HTML answer.
constexpr const char* PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'none'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "style-src 'self'";

// "OK", "Not Found", ...; "Unknown" for a code the server never uses.
const char* StatusText(int status);

// The whole head, up to and including the blank line. Line ends inside an
// extra header are turned into blanks, so no header can smuggle in another.
std::string AnswerHead(int status, const std::string& contentType, uint64_t contentLength,
                       const std::vector<std::string>& extraHeaders = {});

// The head of an answer sent in pieces as it is made, whose length is not
// known at the start: no Content-Length, the body ends where the server
// closes the connection.
std::string StreamAnswerHead(int status, const std::string& contentType,
                             const std::vector<std::string>& extraHeaders = {});

// An error answer with its short HTML page ("404 Not Found"), head and body.
std::string ErrorAnswer(int status, const std::vector<std::string>& extraHeaders = {});

// How much of a source's body is asked for at a time.
constexpr size_t ANSWER_PIECE_SIZE = 64 * 1024;

// A body made in pieces while it is sent (a year of samples as CSV, a
// file), so it is never held whole in memory. Produce is called again each
// time the previous pieces have mostly gone out, on the thread that writes
// the answer.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // Appends the next piece of the body to out, about want bytes (fewer at
    // the end). Returns false once nothing more follows; what it appended
    // in that call still goes out. A source that fails ends the same way,
    // and the connection is closed after what was made.
    virtual bool Produce(std::string& out, size_t want) = 0;
};

// One whole answer, as a handler returns it.
struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/html";
    // Extra header lines, without their line ends ("Retry-After: 5").
    std::vector<std::string> headers;
    // The body; with a source, the bytes that go out before its pieces.
    std::string body;
    // The rest of the body, made while it is sent; null for most answers.
    std::unique_ptr<AnswerSource> source;
    // With a source: the whole body's length when known in advance (then
    // the head carries Content-Length), or -1: the body ends where the
    // connection closes.
    int64_t length = -1;
    // Told once, on the writing thread, when the last byte went out (true)
    // or the sending ended early (false); may be empty.
    std::function<void(bool sent)> finished;

    // A body made in full: status, type and body.
    static HttpAnswer Page(int status, const std::string& contentType, std::string body,
                           std::vector<std::string> headers = {});
    // The short HTML error page of the status ("404 Not Found").
    static HttpAnswer Error(int status, std::vector<std::string> headers = {});
    // The error answer to a request for target: under the API's path a
    // JSON object {"error": message} as application/json, elsewhere the
    // short HTML page.
    static HttpAnswer ErrorFor(const std::string& target, int status, const std::string& message,
                               std::vector<std::string> headers = {});
    // A body made in pieces; length as above.
    static HttpAnswer Stream(int status, const std::string& contentType, std::unique_ptr<AnswerSource> source,
                             std::vector<std::string> headers = {}, int64_t length = -1);

    // The head for this answer, up to and including the blank line.
    std::string Head() const;
};

// Writes the whole answer to a socket, waiting for room as long as the
// reader keeps to the limits: head and body in one write, then the
// source's pieces. Tells the answer's finished. True when every byte went
// out; a reader that fell behind is logged once.
bool SendAnswer(Socket& socket, HttpAnswer& answer, const SendLimits& limits = SendLimits{});

// "image/png" for "png" and so on (compared without regard to case);
// "application/octet-stream" for what is not known.
std::string ContentTypeForExtension(const std::string& extension);

}  // namespace Kelm
