// One whole request: pick out the method, the target and the args, then
// ask the handler registered for the target's path or extension for the
// answer, or answer with the allowlisted file it names. Every answer, an
// error too, is a full HTTP/1.0 answer; the caller closes the connection.
#pragma once

#include <string>

#include "httpserver/Admission.h"
#include "httpserver/HttpAnswer.h"
#include "httpserver/HttpRequestReader.h"
#include "httpserver/WaitingRequests.h"
#include "net/Socket.h"

namespace Kelm {

// The request was read whole by the front end, which also refused what
// could not be framed or had a bad first line. The socket is in blocking
// mode with its send time-out (inherited from the listening socket). The
// log lines are gathered on the calling thread (DeferredLog.h); the caller
// writes what is left with FlushDeferredLog.
//
// admission (when not null) decides, before any handler or file, whether
// the request is served at all: the Host check and the login, which keys
// its failures on peerAddress.
HttpAnswer AnswerRequest(const HttpRequestAssembler& request, const std::string& peerAddress,
                         Admission* admission = nullptr);

// How heavy the work of answering a whole request is, as the handler it
// goes to says; files and requests no handler takes are light. Found the way
// AnswerRequest finds the handler.
RequestWeight WeighRequest(const HttpRequestAssembler& request);

// The target of the request line as sent ("/api/servers"), "" when there
// is none.
std::string RequestTarget(const HttpRequestAssembler& request);

// The answer, made on the calling thread (the front end's loop), when the
// request is a GET whose handler can make it at once (AnswerAtOnce), or of
// a file no handler takes, and admitting it needs no password hash: then true, with the same log lines
// as AnswerRequest. False, with nothing logged, sends the request on to a
// worker.
bool AnswerAtOnce(const HttpRequestAssembler& request, const std::string& peerAddress, Admission* admission,
                  HttpAnswer& answer);

// The answer, written to the socket.
void ProcessRequest(Socket& socket, const HttpRequestAssembler& request, Admission* admission = nullptr);

}  // namespace Kelm
