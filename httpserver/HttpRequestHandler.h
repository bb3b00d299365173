// The request handlers: one per file extension ("html" for the pages, "fv"
// for the form posts) or per exact path ("/metrics"), registered once at
// start-up and shared by all workers. A handler builds its answer and
// returns it (HttpAnswer.h); it never touches the connection, so the server
// alone decides how and when the bytes go out, and every answer starts with
// an HTTP/1.0 status line and its headers.
//
//     class Pages : public HttpRequestHandler {
//         HttpAnswer HandleRequest(const ReceivedRequest& request) override
//         { return HttpAnswer::Page(200, "text/html", BuildPage(request.path)); }
//     };
//     RegisterHandler("html", new Pages());
//
// A large body is returned as a source that makes it in pieces while it is
// sent (HttpAnswer::Stream), an error as HttpAnswer::Error(404).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/Shareable.h"
#include "httpserver/HttpAnswer.h"

namespace Kelm {

struct ReceivedRequest {
    std::string method;  // "GET", "POST", or whatever the client sent
    // The request target exactly as sent, nothing decoded or stripped.
    std::string path;
    // The body when the request has one, else the last line of the request
    // text; form pairs still URL-encoded.
    std::string args;
    // Header names lower-cased, values trimmed, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    // The client's address as text ("127.0.0.1", "::1"), "" when unknown.
    std::string peerAddress;

    // The value of the first header of that name (any case), or "".
    std::string GetHeader(const std::string& name) const;
};

class HttpRequestHandler : public Shareable {
public:
    ~HttpRequestHandler() override = default;
    // The whole answer to the request. Called on a worker thread, several
    // at once for different requests.
    virtual HttpAnswer HandleRequest(const ReceivedRequest& request) = 0;
    // True when answering this target is heavy work, whose cost grows with
    // what is asked (a report or an export over a year of samples): the
    // server never lets such requests take every worker. Asked on the
    // front end's loop before the request reaches a worker, so it must be
    // quick and must not block.
    virtual bool IsHeavy(const std::string& target) const
    {
        (void)target;
        return false;
    }
    // The answer to a GET when it can be made at once for a small, bounded
    // cost: in memory, without the disk, without waiting for a lock another
    // thread may hold for long. Then the front end's loop makes it itself
    // and no worker is woken for it; false sends the request on to a worker
    // (HandleRequest). Called on the loop's thread before the request is
    // admitted (login, Host), so it changes nothing and logs nothing; its
    // answer is dropped when the request is refused. By default false.
    virtual bool AnswerAtOnce(const ReceivedRequest& request, HttpAnswer& answer)
    {
        (void)request;
        (void)answer;
        return false;
    }
};

// Stores the handler under exactly this extension (case-sensitive),
// replacing an earlier one. Called at start-up, before any worker exists.
void RegisterHandler(const std::string& extension, HttpRequestHandler* handler);
SharedPtr<HttpRequestHandler> FindHandler(const std::string& extension);

// How a path handler's path is matched against a request target.
enum class PathMatch {
    EXACT,   // the target is the path ("/metrics")
    QUERY,   // the path, with or without "?" and a query ("/", "/?state=bad")
    PREFIX,  // the path and everything after it ("/api/servers/" and below)
};

// Handlers of request paths, looked at before the extensions; registered at
// start-up like them. An exact match wins over a query match, and that over
// the longest prefix.
void RegisterPathHandler(const std::string& path, HttpRequestHandler* handler, PathMatch match = PathMatch::EXACT);
SharedPtr<HttpRequestHandler> FindPathHandler(const std::string& target);

// Methods other than GET and POST are served only under this path, and only
// by its handlers.
constexpr const char* API_PATH_PREFIX = "/api/";
bool IsServedMethod(const std::string& method, const std::string& target);

}  // namespace Kelm
