// See RouteFile.h.
#include "monitor/RouteFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/File.h"
#include "foundation/Log.h"
#include "monitor/PollSample.h"

namespace Kelm {

namespace {

std::string Header()
{
    // This is the exact prefix ParseRoutesText requires. FILE_VERSION sits on its own line,
    // followed by an empty line.
    return std::string("// ") + ROUTE_FILE_NAME + "\n// File version follows on next line.\n" +
           std::to_string(FILE_VERSION) + "\n\n";
}

// Writes all of text to the descriptor; false with errno set when it cannot.
bool WriteAll(int descriptor, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop resumes at the first unwritten byte
        // and repeats an interrupted call.
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // The trailing slash is kept: "/data/routes.txt" gives "/data/", and a bare name gives the
    // current folder ".".
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

std::string RoutesText(const StoredRoutes& routes)
{
    std::string text = Header();
    for (const auto& [host, route] : routes) {
        text += host + "\t" + std::to_string(route.tracedAt) + "\t";
        // Hops are joined by single blanks with none after the last, so a route without hops ends
        // with the tab.
        for (size_t k = 0; k < route.hops.size(); ++k) text += (k ? " " : "") + route.hops[k];
        text += "\n";
    }
    return text;
}

bool ParseRoutesText(const std::string& text, StoredRoutes& routes)
{
    // rfind at position 0 only tests whether the text starts with the header.
    if (text.rfind(Header(), 0) != 0) return false;
    std::istringstream lines(text.substr(Header().size()));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const size_t firstTab = line.find('\t');
        const size_t secondTab = firstTab == std::string::npos ? std::string::npos : line.find('\t', firstTab + 1);
        const std::string when = secondTab == std::string::npos ? "" : line.substr(firstTab + 1, secondTab - firstTab - 1);
        // A line is rejected when it has no second tab, an empty host (tab first) or a time that
        // is not 1 to 10 digits. Digits only keep stoull from throwing.
        if (firstTab == 0 || when.empty() || when.size() > 10 || when.find_first_not_of("0123456789") != std::string::npos) {
            Log("ROUTES: a line of " + std::string(ROUTE_FILE_NAME) + " cannot be read: " + line + "\n");
            continue;
        }
        StoredRoute route;
        const unsigned long long seconds = std::stoull(when);
        // Ten digits can exceed 32 bits (9999999999), so larger values are clamped to UINT32_MAX.
        route.tracedAt = seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
        std::istringstream hops(line.substr(secondTab + 1));
        // Extraction with >> splits on any whitespace, so repeated blanks give no empty hops.
        for (std::string hop; hops >> hop;) route.hops.push_back(hop);
        // A later line for the same host replaces the earlier one.
        routes[line.substr(0, firstTab)] = route;
    }
    return true;
}

bool ReadRouteFile(const std::string& path, StoredRoutes& routes)
{
    std::ifstream file(path, std::ios::binary);
    // Only a missing file, as errno reports after the failed open, counts as success with no
    // routes; any other open failure returns false.
    if (!file) return errno == ENOENT;
    std::ostringstream text;
    text << file.rdbuf();
    if (!ParseRoutesText(text.str(), routes)) {
        Log("ROUTES: " + path + " has no header; its routes are not used.\n");
        return false;
    }
    return true;
}

bool WriteRouteFile(const std::string& path, const StoredRoutes& routes)
{
    const std::string temporary = path + ".tmp";
    // O_TRUNC discards a temporary left behind by an earlier failed write.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        Log("open of " + temporary + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    bool ok = WriteAll(descriptor, RoutesText(routes));
    if (!ok) Log("write of " + temporary + " failed: " + ErrorText(errno) + "\n");
    // The data is synced before the rename, so the renamed file is never seen without its
    // contents.
    if (ok && ::fsync(descriptor) != 0) {
        Log("fsync of " + temporary + " failed: " + ErrorText(errno) + "\n");
        ok = false;
    }
    ::close(descriptor);
    // rename replaces path in one step, so readers see either the old file or the new one.
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        Log("rename of " + temporary + " over " + path + " failed: " + ErrorText(errno) + "\n");
        ok = false;
    }
    // On any failure the temporary is removed and the old file stays untouched.
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A failure here is ignored, and the write
    // still reports true.
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

std::vector<std::string> HopTexts(const std::vector<IpAddress>& hops)
{
    std::vector<std::string> texts;
    for (const IpAddress& hop : hops) texts.push_back(hop.GetText());
    return texts;
}

bool HopAddresses(const std::vector<std::string>& texts, std::vector<IpAddress>& hops)
{
    // Addresses are built in a separate vector so that a bad hop leaves hops as it was.
    std::vector<IpAddress> addresses;
    for (const std::string& text : texts) {
        const IpAddress address = IpAddress::FromText(text);
        if (!address.IsSet()) return false;
        addresses.push_back(address);
    }
    hops = addresses;
    return true;
}

}  // namespace Kelm
