// The pieces of an HTTP/1.0 answer. Every answer the server gives, a page,
// a file or an error, starts with the head built here: status line,
// Content-Type, Content-Length, "Connection: close", the safety headers,
// then the caller's extra header lines and the blank line. SendAnswer
// (HttpRequestHandler.h) sends a head and body in one write; the file sender
// puts the head in front of the file's first piece.
//
// The safety headers are added here, not by the handlers, so no answer can
// go out without them: every answer says "X-Content-Type-Options: nosniff"
// (a browser never guesses another type than the one given), and every HTML
// answer (the pages, the form answers, the error pages) also forbids being
// framed and carries a Content-Security-Policy that lets the pages do what
// they do (images and form posts to this same server) and nothing else: no
// scripts, no styles from anywhere, no plugins, no framing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/Socket.h"

namespace Kelm {

// The policy of every HTML answer.
constexpr const char* PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'none'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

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
bool SendErrorAnswer(Socket& socket, int status, const std::vector<std::string>& extraHeaders = {});

// "image/png" for "png" and so on (compared without regard to case);
// "application/octet-stream" for what is not known.
std::string ContentTypeForExtension(const std::string& extension);

}  // namespace Kelm
