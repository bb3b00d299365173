// See Badge.h. Text widths are estimated from the character count (the
// picture names a common sans-serif font at 11 px), which is what the
// two-part style does when it cannot measure.
#include "web/Badge.h"

#include "concurrency/Time.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"
#include "web/BoardCounts.h"
#include "web/StatusColours.h"

namespace Kelm {

namespace {

// The only kinds a badge file may name, each followed by ".svg". ParseBadgePath refuses any other
// kind, and BadgeHandler treats every kind except "status" as "uptime-" plus a span.
const char* const KINDS[] = {"status", "uptime-24h", "uptime-7d", "uptime-30d", "uptime-90d"};

// The width is estimated at 7 px per byte plus 10 px of padding. For example, "status" (6 bytes)
// gives 52 px. The count is of bytes, so a multibyte character widens the part more than one glyph
// would.
int TextWidth(const std::string& text)
{
    return static_cast<int>(text.size()) * 7 + 10;
}

// Bands: 99.9 and above takes the good colour, 99.0 up to 99.9 takes the unknown colour, and lower
// takes the bad colour. For example, 99.5 gets the unknown colour.
const char* UptimeColour(float uptime)
{
    if (uptime >= 99.9f) return LIGHT_PALETTE.good;
    if (uptime >= 99.0f) return LIGHT_PALETTE.unknown;
    return LIGHT_PALETTE.bad;
}

}  // namespace

// The path after the prefix must split into exactly three parts: host key, port digits and the
// file name. The host is decoded only after every other check passes. `port` may already be
// written when false is returned, so callers ignore the outputs on false.
bool ParseBadgePath(const std::string& path, std::string& host, int& port, std::string& kind)
{
    if (!StartsWith(path, BADGE_PATH)) return false;
    const std::vector<std::string> parts = Split(path.substr(std::string(BADGE_PATH).size()), '/');
    // At most five digits, so the loop below stays under 100000 and cannot overflow before the
    // range check.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1].size() > 5) return false;
    port = 0;
    for (char c : parts[1]) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    // Leading zeros pass: "00080" reads as 80.
    if (port < 1 || port > 65535 || GetFileExt(parts[2]) != "svg") return false;
    kind = GetFileNoExt(parts[2]);
    bool known = false;
    for (const char* each : KINDS) known = known || kind == each;
    if (!known) return false;
    host = DecodeNameFromKey(parts[0]);
    return true;
}

// Label and value are escaped once, then used in aria-label, title and the two texts. Each text is
// centred in its part. For example, label "status" is 52 px wide with its text at x 26, and the
// value rect starts at x 52.
std::string BadgeSvg(const std::string& label, const std::string& value, const std::string& colour)
{
    const int labelWidth = TextWidth(label);
    const int valueWidth = TextWidth(value);
    const int width = labelWidth + valueWidth;
    const std::string w = ToString(width);
    const std::string lw = ToString(labelWidth);
    const std::string vw = ToString(valueWidth);
    const std::string escapedLabel = HtmlEscape(label);
    const std::string escapedValue = HtmlEscape(value);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"20\" role=\"img\" aria-label=\"" +
           escapedLabel + ": " + escapedValue + "\"><title>" + escapedLabel + ": " + escapedValue +
           "</title><linearGradient id=\"s\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" stop-color=\"#bbb\" "
           "stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient><clipPath id=\"r\"><rect "
           "width=\"" + w + "\" height=\"20\" rx=\"3\" fill=\"#fff\"/></clipPath><g clip-path=\"url(#r)\"><rect "
           "width=\"" + lw + "\" height=\"20\" fill=\"" + BADGE_LABEL_COLOUR + "\"/><rect x=\"" + lw + "\" width=\"" +
           vw + "\" height=\"20\" fill=\"" + colour + "\"/><rect width=\"" + w +
           "\" height=\"20\" fill=\"url(#s)\"/></g><g fill=\"#fff\" text-anchor=\"middle\" "
           "font-family=\"Verdana,Geneva,DejaVu Sans,sans-serif\" font-size=\"11\"><text x=\"" +
           ToString(labelWidth / 2) + "\" y=\"14\">" + escapedLabel + "</text><text x=\"" +
           ToString(labelWidth + valueWidth / 2) + "\" y=\"14\">" + escapedValue + "</text></g></svg>\n";
}

// The query is cut off before parsing, so "status.svg?x=1" names the same badge. An unknown path
// or an unlisted server gives 404.
HttpAnswer BadgeHandler::HandleRequest(const ReceivedRequest& request)
{
    std::string host;
    int port = 0;
    std::string kind;
    const std::string path = request.path.substr(0, request.path.find('?'));
    if (!ParseBadgePath(path, host, port, kind)) return HttpAnswer::Error(404);
    SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(host, port);
    if (!server) return HttpAnswer::Error(404);
    // One `now` serves both the maintenance test and the counts.
    const uint32_t now = Time().GetSeconds();
    std::string svg;
    if (kind == "status") {
        const ServerFacts facts = server->GetFacts();
        std::string state;
        std::string fault;
        GetStatusText(facts.status, state, fault, facts.routerAddress, facts.router6);
        const char* colour = LIGHT_PALETTE.unknown;
        // Maintenance replaces both the state word and the colour, whatever the last poll said.
        // Statuses not matched below keep the unknown colour.
        if (IsInMaintenance(server->GetName(), port, now)) {
            state = "Maintenance";
            colour = LIGHT_PALETTE.maintenance;
        } else if (facts.status == PollSample::KELM_GOOD) {
            colour = LIGHT_PALETTE.good;
        } else if (facts.status == PollSample::KELM_SERVER_DOWN || facts.status == PollSample::KELM_UNKNOWN_CAUSE ||
                   facts.status == 8) {
            colour = LIGHT_PALETTE.bad;
        } else if (facts.status == PollSample::KELM_NO_DATA) {
            colour = "#9f9f9f";
        }
        svg = BadgeSvg("status", state, colour);
    } else {
        // Safe because ParseBadgePath allowed only KINDS and "status" was handled above. For
        // example, "uptime-30d" gives "30d".
        const std::string span = kind.substr(7);  // after "uptime-"
        float uptime = 0.0f;
        bool known = true;
        // The 90-day figure is the daily facts' second uptime. The other spans take board windows
        // 0, 1 and 2.
        if (span == "90d") {
            const ServerDayFacts days = GetBoardCounts()->GetDays(server->GetName(), port, now);
            known = days.built;
            uptime = days.uptime[1];
        } else {
            const ServerBoardFacts facts = GetBoardCounts()->GetFacts(server->GetName(), port, now);
            known = facts.built;
            uptime = facts.uptime[span == "24h" ? 0 : span == "7d" ? 1 : 2];
        }
        // Until the counts are built the value reads "..." rather than a misleading 0.00%.
        // Otherwise it has two decimals, such as "99.95%".
        svg = known ? BadgeSvg("uptime " + span, ToString(uptime, 2) + "%", UptimeColour(uptime))
                    : BadgeSvg("uptime " + span, "...", "#9f9f9f");
    }
    return HttpAnswer::Page(200, "image/svg+xml", svg, {"Cache-Control: max-age=60"});
}

}  // namespace Kelm
