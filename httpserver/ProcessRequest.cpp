// The request steps: tokenise, log, admit, then dispatch by exact path or
// extension, or answer with the allowlisted file the target names. Tokens
// are taken off the front of the raw head with the Tokeniser (they end at a
// blank or a colon), so a target containing a colon ends just after it and
// then names no handler or file.
#include "httpserver/ProcessRequest.h"

#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "foundation/Tokeniser.h"
#include "foundation/DeferredLog.h"
#include "httpserver/FileToSocket.h"
#include "httpserver/HttpAnswer.h"
#include "httpserver/HttpRequestHandler.h"
#include "httpserver/HttpRequestReader.h"
#include "httpserver/ServedFile.h"

namespace Kelm {

namespace {

HttpAnswer ServeFile(const std::string& path)
{
    std::string decoded = DecodeBlanks(path);
    DeferLogDetail("After replace: " + ShownInLog(decoded) + "\n");

    std::string realPath;
    uint64_t size = 0;
    HttpAnswer answer;
    if (!FindServedFile(decoded, realPath, size) || !FileAnswer(realPath, size, answer)) {
        DeferLog("Failed to open file.\n");
        return HttpAnswer::ErrorFor(path, 404, "Not found.");
    }
    return answer;
}

// The request line in the log, then the checks every request passes: the
// admission (Host, login) and the method. False with the refusal as answer.
bool LogAndAdmit(ReceivedRequest& request, const HttpRequestAssembler& assembler, const std::string& peerAddress,
                 Admission* admission, HttpAnswer& refusal)
{
    // One request, one line: the client's text has its control characters
    // escaped (a newline in a posted field must not start a line of its own).
    DeferLogDetail("Client requests file: " + ShownInLog(request.path) + " with args: " + ShownInLog(request.args) + "\n");
    // A method no handler takes is read without its target, and refused
    // below; its refusal still goes by the target (JSON under the API).
    if (request.path.empty()) request.path = RequestTarget(assembler);
    request.peerAddress = peerAddress;
    // The one place every request passes before anything is served or
    // changed: the Host check and the login.
    if (admission && !admission->Admit(request, refusal)) return false;
    if (!IsServedMethod(request.method, request.path)) {
        refusal = HttpAnswer::ErrorFor(request.path, 501, "That method is not served here.");
        return false;
    }
    return true;
}

// The handler of the target: by its exact path first, else by its
// extension. Case-sensitive and exact: "/Index.HTML" and "/index.html?x=1"
// name no handler and go on to the files.
SharedPtr<HttpRequestHandler> HandlerOf(const std::string& path)
{
    SharedPtr<HttpRequestHandler> handler = FindPathHandler(path);
    if (!handler) handler = FindHandler(GetFileExt(path));
    return handler;
}

// A handler's answer tells the log when it could not be sent whole.
void LogWhenNotSent(HttpAnswer& answer)
{
    answer.finished = [told = std::move(answer.finished)](bool sent) {
        if (told) told(sent);
        if (!sent) DeferLog("Special handler failed to handle request.\n");
    };
}

}  // namespace

bool AnswerAtOnce(const HttpRequestAssembler& assembler, const std::string& peerAddress, Admission* admission,
                  HttpAnswer& answer)
{
    ReceivedRequest request;
    if (ParseRequest(assembler, request) != RequestParse::OK || request.method != "GET") return false;
    SharedPtr<HttpRequestHandler> handler = HandlerOf(request.path);
    request.peerAddress = peerAddress;
    if (admission && !admission->DecidesQuickly(request)) return false;
    if (!handler) {
        // A file: found and opened for a small, fixed cost, and then sent
        // by the loop as the socket takes it.
        if (LogAndAdmit(request, assembler, peerAddress, admission, answer)) answer = ServeFile(request.path);
        return true;
    }
    // Made before the request is admitted, so that nothing is logged for a
    // request that goes on to a worker after all; dropped when refused.
    HttpAnswer made;
    if (!handler->AnswerAtOnce(request, made)) return false;
    if (!LogAndAdmit(request, assembler, peerAddress, admission, answer)) return true;
    answer = std::move(made);
    LogWhenNotSent(answer);
    return true;
}

HttpAnswer AnswerRequest(const HttpRequestAssembler& assembler, const std::string& peerAddress, Admission* admission)
{
    ReceivedRequest request;
    switch (ParseRequest(assembler, request)) {
    case RequestParse::OK:
        break;
    // The front end refuses these before a worker sees them; kept for any
    // other caller.
    case RequestParse::NO_METHOD:
        DeferLog("Failed to tokenise query string.\n");
        return HttpAnswer::Error(400);
    case RequestParse::NO_PATH:
        DeferLog("Failed to tokenise after GET/POST.\n");
        return HttpAnswer::Error(400);
    }
    HttpAnswer refusal;
    if (!LogAndAdmit(request, assembler, peerAddress, admission, refusal)) return refusal;

    SharedPtr<HttpRequestHandler> handler = HandlerOf(request.path);
    if (!handler) return ServeFile(request.path);

    // Whatever the handler logs comes after the line of its request.
    FlushDeferredLog();
    HttpAnswer answer = handler->HandleRequest(request);
    LogWhenNotSent(answer);
    return answer;
}

std::string RequestTarget(const HttpRequestAssembler& request)
{
    // The target is on the first line; the rest of the head is not copied.
    std::string line = request.GetRequestLine();
    std::string method;
    std::string target;
    Tokeniser tokeniser;
    if (!tokeniser.Tokenise(line, method) || !tokeniser.Tokenise(line, target)) return "";
    return target;
}

RequestWeight WeighRequest(const HttpRequestAssembler& request)
{
    const std::string target = RequestTarget(request);
    if (target.empty()) return RequestWeight::LIGHT;
    SharedPtr<HttpRequestHandler> handler = HandlerOf(target);
    return handler && handler->IsHeavy(target) ? RequestWeight::HEAVY : RequestWeight::LIGHT;
}

void ProcessRequest(Socket& socket, const HttpRequestAssembler& request, Admission* admission)
{
    HttpAnswer answer = AnswerRequest(request, PeerAddress(socket), admission);
    SendAnswer(socket, answer);
}

}  // namespace Kelm
