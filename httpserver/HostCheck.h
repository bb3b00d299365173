// Which Host headers the server answers, against DNS rebinding: a web page
// whose own name is made to resolve to this machine would otherwise be
// same-origin with the daemon in the browser (its Origin then matches its
// Host), and could read pages and add or delete servers. Such a request
// carries the attacker's name in Host, so only names that cannot belong to
// an attacker are answered: IP address literals, "localhost", this
// machine's own host names, and the names fv.cfg lists in `hostnames`. A
// request without Host (command-line clients) is answered as before.
//
//     HostCheck hosts({"farview.example.org"});
//     if (!hosts.Allows(request.GetHeader("Host"))) { ...421... }
#pragma once

#include <string>
#include <vector>

namespace Kelm {

class HostCheck {
public:
    // The listed names are added to "localhost" and the machine's own
    // names (gethostname, with and without its domain); all compared
    // without regard to case, a trailing dot ignored.
    explicit HostCheck(const std::vector<std::string>& listedNames = {});

    // hostHeader: the Host header's value, "" when there is none.
    bool Allows(const std::string& hostHeader) const;

    const std::vector<std::string>& GetNames() const { return m_names; }

private:
    void AddName(const std::string& name);

    std::vector<std::string> m_names;  // lower case, without a trailing dot
};

// The host part of a Host header value ("[::1]" stays bracketed), or "" when
// the value is not "host", "host:port", "[v6]" or "[v6]:port".
std::string HostOfHeader(const std::string& hostHeader);

}  // namespace Kelm
