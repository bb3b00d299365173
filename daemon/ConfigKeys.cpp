// See ConfigKeys.h.
#include "daemon/ConfigKeys.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "foundation/Log.h"

namespace Kelm {

namespace {

// A new setting adds its key here, in alphabetical order.
const char* const KNOWN_KEYS[] = {
    "alert_after",
    "alert_ca_file",
    "alert_command",
    "alert_email",
    "alert_from",
    "alert_gather_seconds",
    "alert_webhook",
    "alertmanager_token",
    "alertmanager_url",
    "cert_warning_days",
    "check_ca_file",
    "hostnames",
    "listen",
    "log_level",
    "max_polls_in_flight",
    "password_hash",
    "poll_loops",
    "port",
    "prometheus_url",
    "public_url",
    "reference_host6",
    "send_buffer_total",
    "send_min_rate",
    "send_timeout",
    "slow_ms",
    "smtp_password",
    "smtp_url",
    "smtp_user",
    "status_page",
    "status_title",
    "user",
    "vantage",
};

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t Distance(const std::string& a, const std::string& b)
{
    // Optimal string alignment distance: d[i][j] is the number of edits from the first i letters
    // of a to the first j of b, and row 0 and column 0 count pure insertions or deletions. For
    // example, "prot" against "port" costs 1 through the swap of neighbours below.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

const std::vector<std::string>& KnownConfigKeys()
{
    static const std::vector<std::string> keys(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS));
    return keys;
}

// Nearness allows max(2, a third of the known key's length) edits: "alert_webhook" (13 letters)
// allows 4, and "port" allows 2.
std::string NearestConfigKey(const std::string& key)
{
    // Only the text before the first tab counts, lowercased, so "Port" and "port\t80" both compare
    // as "port".
    std::string lower = key.substr(0, key.find('\t'));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string nearest;
    size_t best = 0;
    for (const std::string& known : KnownConfigKeys()) {
        const size_t distance = Distance(lower, known);
        // The first known key seeds the search, and only a strictly smaller distance replaces it,
        // so on a tie the key that comes first alphabetically is kept.
        if (nearest.empty() || distance < best) {
            nearest = known;
            best = distance;
        }
    }
    // A third of the letters wrong is still a slip; more is another word.
    return best <= std::max<size_t>(2, nearest.size() / 3) ? nearest : std::string();
}

std::string UnknownKeyProblem(const std::string& key)
{
    const std::string nearest = NearestConfigKey(key);
    return ShownInLog(key) + ": unknown key" + (nearest.empty() ? "." : "; did you mean " + nearest + "?");
}

std::vector<std::string> ConfigKeyProblems(const ConfigFile& config)
{
    const std::vector<std::string>& known = KnownConfigKeys();
    std::vector<std::string> problems;
    std::set<std::string> seen;
    std::set<std::string> told;
    // Walks the keys in file order. The told set reports each key at most once: an unknown key
    // repeated is reported only as unknown, and a known key given three times is reported as a
    // duplicate once.
    for (const std::string& key : config.GetKeysRead()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            if (!told.insert(key).second) continue;
            problems.push_back(UnknownKeyProblem(key));
        } else if (!seen.insert(key).second && told.insert(key).second) {
            problems.push_back(key + ": given more than once; the last line counts.");
        }
    }
    return problems;
}

}  // namespace Kelm
