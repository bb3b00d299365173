// The handler registries: process-wide maps from exact extension, and from
// path (exact, with a query, or as a prefix), to handler. It is filled at start-up before any worker exists and only read
// afterwards, so lookups take no lock; each lookup hands out a counted
// reference, so a handler stays alive for as long as a request uses it.
#include "httpserver/HttpRequestHandler.h"

#include <map>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

std::map<std::string, SharedPtr<HttpRequestHandler>>& Registry()
{
    // Released at exit, with the handlers it holds.
    static std::map<std::string, SharedPtr<HttpRequestHandler>> s_handlers;
    return s_handlers;
}

using PathHandlers = std::map<std::string, SharedPtr<HttpRequestHandler>>;

PathHandlers& PathRegistry(PathMatch match)
{
    static PathHandlers s_handlers[3];
    return s_handlers[static_cast<int>(match)];
}

SharedPtr<HttpRequestHandler> Find(const std::map<std::string, SharedPtr<HttpRequestHandler>>& handlers,
                                   const std::string& key)
{
    auto found = handlers.find(key);
    if (found == handlers.end()) return nullptr;
    return found->second;
}

}  // namespace

std::string ReceivedRequest::GetHeader(const std::string& name) const
{
    std::string wanted = ToLower(name);
    for (const auto& [headerName, value] : headers) {
        if (headerName == wanted) return value;
    }
    return "";
}

void RegisterHandler(const std::string& extension, HttpRequestHandler* handler)
{
    Registry()[extension] = handler;
}

SharedPtr<HttpRequestHandler> FindHandler(const std::string& extension)
{
    return Find(Registry(), extension);
}

void RegisterPathHandler(const std::string& path, HttpRequestHandler* handler, PathMatch match)
{
    PathRegistry(match)[path] = handler;
}

SharedPtr<HttpRequestHandler> FindPathHandler(const std::string& target)
{
    if (SharedPtr<HttpRequestHandler> handler = Find(PathRegistry(PathMatch::EXACT), target)) return handler;
    if (SharedPtr<HttpRequestHandler> handler =
            Find(PathRegistry(PathMatch::QUERY), target.substr(0, target.find('?')))) {
        return handler;
    }
    // The map is ordered, so the last prefix that matches is the longest.
    SharedPtr<HttpRequestHandler> longest;
    for (const auto& [prefix, handler] : PathRegistry(PathMatch::PREFIX)) {
        if (StartsWith(target, prefix)) longest = handler;
    }
    return longest;
}

bool IsServedMethod(const std::string& method, const std::string& target)
{
    if (method == "GET" || method == "POST") return true;
    return method == "DELETE" && StartsWith(target, API_PATH_PREFIX);
}

}  // namespace Kelm
