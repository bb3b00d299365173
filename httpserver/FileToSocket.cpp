// Files to connections; see FileToSocket.h.
#include "httpserver/FileToSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "foundation/DeferredLog.h"

namespace Kelm {

namespace {

// The connection's send time-out (SO_SNDTIMEO); zero when it has none.
std::chrono::milliseconds SendTimeOut(int descriptor)
{
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (getsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) != 0) return std::chrono::milliseconds(0);
    return std::chrono::seconds(timeout.tv_sec) + std::chrono::milliseconds(timeout.tv_usec / 1000);
}

// Sends every byte before the deadline, or fails with errno set (ETIMEDOUT
// when the deadline passed). A peer that takes a few bytes now and then
// cannot stretch the wait, where the socket's own time-out starts again at
// every call that sent anything.
bool SendBefore(int descriptor, const char* bytes, size_t count, std::chrono::steady_clock::time_point deadline,
                bool limited)
{
    while (count > 0) {
        ssize_t sent = ::send(descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;

        int wait = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = static_cast<int>(left.count()) + 1;
        }
        pollfd writable{descriptor, POLLOUT, 0};
        if (::poll(&writable, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
}

// An open file read from its start up to its size as the answer's source.
class FileSource : public AnswerSource {
public:
    FileSource(int descriptor, uint64_t size, std::shared_ptr<uint64_t> total)
        : m_descriptor(descriptor), m_left(size), m_total(std::move(total))
    {
    }
    ~FileSource() override { close(m_descriptor); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool Produce(std::string& out, size_t want) override
    {
        const size_t before = out.size();
        const size_t count = static_cast<size_t>(std::min<uint64_t>(want, m_left));
        out.resize(before + count);
        ssize_t got;
        do {
            got = ::read(m_descriptor, out.data() + before, count);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            DeferLog("HTTP SERVER: read of a file failed: " + ErrorText(errno) + "\n");
            got = 0;
        }
        out.resize(before + static_cast<size_t>(got));
        m_left -= static_cast<uint64_t>(got);
        *m_total += static_cast<uint64_t>(got);
        // A file that shrank ends the body early; the connection then closes.
        return got > 0 && m_left > 0;
    }

private:
    int m_descriptor;
    uint64_t m_left;
    std::shared_ptr<uint64_t> m_total;  // bytes read, for the closing log line
};

}  // namespace

bool FileAnswer(const std::string& realPath, uint64_t size, HttpAnswer& answer)
{
    int descriptor = ::open(realPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    auto total = std::make_shared<uint64_t>(0);
    answer = HttpAnswer::Stream(200, ContentTypeForExtension(GetFileExt(StripPath(realPath))),
                                std::make_unique<FileSource>(descriptor, size, total), {},
                                static_cast<int64_t>(size));
    answer.finished = [total](bool sent) {
        DeferLogDetail("Finished writing file to socket. Total bytes: " + std::to_string(*total) + "\n");
        DeferLog(sent ? "Successfully sent file to socket\n" : "Error sending file to socket.\n");
    };
    return true;
}

bool FileToSocket(File& file, Socket& socket)
{
    bool sent = FileToSocket(file, socket, "");
    FlushDeferredLog();
    return sent;
}

bool FileToSocket(File& file, Socket& socket, const std::string& head)
{
    if (!file.IsBinary()) {
        DeferLog("FileToSocket failed: file must be opened in binary mode.\n");
        return false;
    }

    // The head goes out with the first piece: one write for a small file.
    size_t bufferSize = head.size() + FILE_PIECE_SIZE;
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    std::memcpy(buffer.get(), head.data(), head.size());
    size_t prefix = head.size();

    // The whole answer must go out within the connection's send time-out,
    // counted from now: a client that stops reading, or reads a few bytes
    // now and then, holds the connection that long and no longer. (The
    // files served are page images and charts, far smaller than what a
    // working connection carries in that time.)
    const std::chrono::milliseconds timeOut = SendTimeOut(socket.GetDescriptor());
    const auto deadline = std::chrono::steady_clock::now() + timeOut;
    unsigned long long total = 0;
    bool sending = true;
    for (;;) {
        size_t got = file.ReadBytes(FILE_PIECE_SIZE, buffer.get() + prefix);
        total += got;
        size_t count = prefix + got;
        if (sending && count > 0) {
            sending = SendBefore(socket.GetDescriptor(), buffer.get(), count, deadline, timeOut.count() > 0);
            if (!sending) DeferLog("HTTP SERVER: send of a file failed: " + ErrorText(errno) + "\n");
        }
        prefix = 0;
        // A peer that went away needs no more of the file.
        if (got < FILE_PIECE_SIZE || !sending) break;
    }
    DeferLogDetail("Finished writing file to socket. Total bytes: " + std::to_string(total) + "\n");
    return sending;
}

}  // namespace Kelm
