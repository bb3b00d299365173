// Sending the rest of an open file down a connection in pieces of 100000
// bytes, so memory use does not grow with the file.
#pragma once

#include <string>

#include "foundation/File.h"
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

}  // namespace Kelm
