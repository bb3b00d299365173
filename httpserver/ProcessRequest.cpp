// The request steps: tokenise, log, dispatch by extension or serve a file.
// Tokens are taken off the front of the raw head with the Tokeniser (they
// end at a blank or a colon), so a target containing a colon ends just after
// it and then names no handler or file.
#include "httpserver/ProcessRequest.h"

#include "foundation/File.h"
#include "foundation/Strings.h"
#include "httpserver/DeferredLog.h"
#include "httpserver/FileToSocket.h"
#include "httpserver/HttpAnswer.h"
#include "httpserver/HttpRequestHandler.h"
#include "httpserver/HttpRequestReader.h"
#include "httpserver/ServedFile.h"

namespace Kelm {

namespace {

void ServeFile(Socket& socket, const std::string& path)
{
    std::string decoded = DecodeBlanks(path);
    DeferLog("After replace: " + decoded + "\n");

    std::string realPath;
    uint64_t size = 0;
    File file(false, false);
    if (!FindServedFile(decoded, realPath, size) || !file.OpenRead(realPath, true, false)) {
        DeferLog("Failed to open file.\n");
        SendErrorAnswer(socket, 404);
        return;
    }
    std::string head = AnswerHead(200, ContentTypeForExtension(GetFileExt(StripPath(realPath))), size);
    if (FileToSocket(file, socket, head)) {
        DeferLog("Successfully sent file to socket\n");
    } else {
        DeferLog("Error sending file to socket.\n");
    }
    file.Close();
}

}  // namespace

void ProcessRequest(Socket& socket, const HttpRequestAssembler& assembler, Admission* admission)
{
    ReceivedRequest request;
    switch (ParseRequest(assembler, request)) {
    case RequestParse::OK:
        break;
    // The front end refuses these before a worker sees them; kept for any
    // other caller.
    case RequestParse::NO_METHOD:
        DeferLog("Failed to tokenise query string.\n");
        SendErrorAnswer(socket, 400);
        return;
    case RequestParse::NO_PATH:
        DeferLog("Failed to tokenise after GET/POST.\n");
        SendErrorAnswer(socket, 400);
        return;
    }
    DeferLog("Client requests file: " + request.path + " with args: " + request.args + "\n");
    // The one place every request passes before anything is served or
    // changed: the Host check and the login.
    if (admission && !admission->Admit(request, socket)) return;
    if (request.method != "GET" && request.method != "POST") {
        SendErrorAnswer(socket, 501);
        return;
    }

    // Case-sensitive and exact: "/Index.HTML" and "/index.html?x=1" name no
    // handler and go on to the files. A handler of the exact path comes first.
    SharedPtr<HttpRequestHandler> handler = FindPathHandler(request.path);
    if (!handler) handler = FindHandler(GetFileExt(request.path));
    if (handler) {
        // Whatever the handler logs comes after the line of its request.
        FlushDeferredLog();
        if (!handler->HandleRequest(request, socket)) DeferLog("Special handler failed to handle request.\n");
        return;
    }
    ServeFile(socket, request.path);
}

}  // namespace Kelm
