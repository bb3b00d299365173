// Sending the rest of an open file down a connection in pieces of 100000
// bytes, so memory use does not grow with the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/File.h"
#include "httpserver/HttpAnswer.h"
#include "net/Socket.h"

namespace Kelm {

constexpr size_t FILE_PIECE_SIZE = 100000;

// Logs "Finished writing file to socket. Total bytes: N" (the bytes read
// from the file) and returns true when every byte went out; false when the
// file was not opened in binary mode, or when a send failed: the peer went
// away, or the file did not go out within the socket's send time-out
// (SO_SNDTIMEO, counted from the call; no limit when it has none). The
// sending ends there.
bool FileToSocket(File& file, Socket& socket);

// The same, with head sent in front of the first piece in the same write
// (an answer's status line and headers).
bool FileToSocket(File& file, Socket& socket, const std::string& head);

// A 200 answer whose body is the file at realPath, of size bytes (its type
// from its extension), read in pieces while it is sent. When it is done it
// logs "Finished writing file to socket. Total bytes: N" and then
// "Successfully sent file to socket" or "Error sending file to socket.".
// False, with nothing logged, when the file cannot be opened.
bool FileAnswer(const std::string& realPath, uint64_t size, HttpAnswer& answer);

}  // namespace Kelm
