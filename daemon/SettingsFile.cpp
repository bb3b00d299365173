// See SettingsFile.h.
#include "daemon/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/ConfigKeys.h"
#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "httpserver/Listener.h"
#include "httpserver/Login.h"
#include "web/FormHandler.h"

namespace Kelm {

namespace {

const char* const ACCESS_KEYS[] = {"listen", "password_hash", "user", "hostnames"};

// The whole file into text. Returns why it cannot be read whole, "" when it
// was read or is missing (found false). Opened without blocking, so a FIFO
// put in its place is told, not waited on.
std::string ReadWhole(const std::string& path, bool& found, std::string& text)
{
    found = true;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        struct stat link {};
        // A link to nothing is a file someone meant to be there.
        if (error == ENOENT && lstat(path.c_str(), &link) != 0) {
            found = false;
            return "";
        }
        return ErrorText(error);
    }
    std::string reason;
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        reason = ErrorText(errno);
    } else if (S_ISDIR(status.st_mode)) {
        reason = ErrorText(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        reason = "not a regular file";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                reason = ErrorText(errno);
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<size_t>(got));
            if (text.size() > MAX_SETTINGS_FILE_BYTES) {
                reason = "larger than " + std::to_string(MAX_SETTINGS_FILE_BYTES) + " bytes";
                break;
            }
        }
    }
    close(descriptor);
    if (!reason.empty()) text.clear();
    return reason;
}

bool IsAccessKey(const std::string& key)
{
    return std::find(std::begin(ACCESS_KEYS), std::end(ACCESS_KEYS), key) != std::end(ACCESS_KEYS);
}

// Why the access settings cannot be used, "" when they can.
std::string AccessProblem(const ConfigFile& config, const HttpServerSettings& http)
{
    const std::vector<std::string>& known = KnownConfigKeys();
    for (const std::string& key : config.GetKeysRead()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        if (IsAccessKey(NearestConfigKey(key))) return UnknownKeyProblem(key);
    }
    if (config.Exists("listen") && !IsNumericAddress(http.listenAddress)) {
        return "listen must be an IPv4 or IPv6 address, not '" + http.listenAddress + "'.";
    }
    // libcrypt marks a setting it cannot use by a hash starting "*": such a
    // hash would let nobody in, and an empty one would let everybody.
    if (config.Exists("password_hash") &&
        (http.login.passwordHash.empty() || http.login.passwordHash[0] != '$' ||
         CryptHash("", http.login.passwordHash).empty())) {
        return "password_hash must be a crypt(3) hash, as `openssl passwd -6` prints it.";
    }
    const std::string& user = http.login.user;
    if (std::any_of(user.begin(), user.end(), [](unsigned char c) { return c == ':' || c < 0x20 || c == 0x7f; })) {
        return "user must not hold a colon or a control character.";
    }
    for (const std::string& name : http.hostNames) {
        if (!IsValidHostName(name) && !IsNumericAddress(name)) {
            return "hostnames must be host names, not '" + name + "'.";
        }
    }
    return "";
}

}  // namespace

std::string SettingsFilePath()
{
    return GetAppFolder() + "fv.cfg";
}

SettingsFile ReadSettingsFile(const std::string& path, int argc, char** argv)
{
    SettingsFile file;
    std::string text;
    file.unreadable = ReadWhole(path, file.found, text);
    std::string reason;
    if (!file.unreadable.empty()) {
        reason = "cannot be read: " + file.unreadable + ".";
    } else if (file.found && !file.config.Parse(text)) {
        reason = "lacks its header: the first three lines must be \"// fv.cfg\", "
                 "\"// File version follows on next line.\" and \"" +
                 std::to_string(FILE_VERSION) + "\".";
        file.config.Clear();
    }
    file.keyProblems = ConfigKeyProblems(file.config);
    file.settings = ReadSettings(file.config, argc, argv);
    if (reason.empty()) reason = AccessProblem(file.config, file.settings.http);
    if (!reason.empty()) file.refusal = path + ": " + reason;
    return file;
}

}  // namespace Kelm
