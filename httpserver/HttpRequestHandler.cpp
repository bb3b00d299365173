// The handler registries: process-wide maps from exact extension, and from
// exact path, to handler. It is filled at start-up before any worker exists and only read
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

std::map<std::string, SharedPtr<HttpRequestHandler>>& PathRegistry()
{
    static std::map<std::string, SharedPtr<HttpRequestHandler>> s_handlers;
    return s_handlers;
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

void RegisterPathHandler(const std::string& path, HttpRequestHandler* handler)
{
    PathRegistry()[path] = handler;
}

SharedPtr<HttpRequestHandler> FindPathHandler(const std::string& path)
{
    return Find(PathRegistry(), path);
}

}  // namespace Kelm
