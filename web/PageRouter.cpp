// See PageRouter.h.
#include "web/PageRouter.h"

#include "foundation/Strings.h"
#include "web/CheckPages.h"
#include "web/MaintenancePage.h"
#include "web/PageFrame.h"
#include "web/ReportPages.h"
#include "web/ServerListPage.h"
#include "web/ServerPages.h"
#include "web/StatusListPage.h"
#include "web/TimingPage.h"

namespace Kelm {

namespace {

struct PageRule {
    const char* text;
    bool exact;        // equal to the text, else beginning with it
    bool changesList;  // refused when cross-site
    bool utf8;         // declares UTF-8 (our own pages)
    // Gets the whole page name, so keyed pages can read their server from it; the builders of
    // unkeyed pages ignore it.
    std::string (*build)(const std::string& pageName);
};

// A prefix rule claims every name beginning with its text, so a new rule must not go after one
// whose text begins its own; the exact rules keep names like "adder" or "statuslists" from
// reaching "add" or "statuslist".
const PageRule PAGE_RULES[] = {
    {"add", true, false, false, [](const std::string&) { return AddServerPage(); }},
    {"details", false, false, false, &DetailsPage},
    {"del-choose", false, false, false, [](const std::string&) { return DeleteChoosePage(); }},
    {"delete", false, true, false, &DeletePage},
    {"custom", false, false, false, &CustomReportPage},
    {"route", false, false, false, &TraceroutePage},
    {"export", false, false, false, &ExportPage},
    {"timing", false, false, true, &TimingPage},
    {"check", false, false, true, &CheckPage},
    {"maintenance", true, false, true, [](const std::string&) { return MaintenancePage(); }},
    {"statuslist", true, false, true, [](const std::string&) { return StatusListPage(); }},
};

const PageRule* FindRule(const std::string& pageName)
{
    for (const PageRule& rule : PAGE_RULES) {
        if (rule.exact ? pageName == rule.text : StartsWith(pageName, rule.text)) return &rule;
    }
    return nullptr;
}

}  // namespace

std::string BuildPage(const std::string& pageName)
{
    const PageRule* rule = FindRule(pageName);
    // Names no rule claims, such as "index" or an empty name, get the server list.
    return rule ? rule->build(pageName) : ServerListPage();
}

bool PageChangesServerList(const std::string& pageName)
{
    const PageRule* rule = FindRule(pageName);
    // Only the "delete" rule sets changesList, so only delete pages are refused when cross-site.
    return rule && rule->changesList;
}

bool PageIsUtf8(const std::string& pageName)
{
    const PageRule* rule = FindRule(pageName);
    // Four rules set utf8: timing, check, maintenance and statuslist.
    return rule && rule->utf8;
}

}  // namespace Kelm
