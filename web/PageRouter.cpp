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
    std::string (*build)(const std::string& pageName);
};

const PageRule PAGE_RULES[] = {
    {"add", true, false, [](const std::string&) { return AddServerPage(); }},
    {"details", false, false, &DetailsPage},
    {"del-choose", false, false, [](const std::string&) { return DeleteChoosePage(); }},
    {"delete", false, true, &DeletePage},
    {"custom", false, false, &CustomReportPage},
    {"route", false, false, &TraceroutePage},
    {"export", false, false, &ExportPage},
    {"timing", false, false, &TimingPage},
    {"check", false, false, &CheckPage},
    {"maintenance", true, false, [](const std::string&) { return MaintenancePage(); }},
    {"statuslist", true, false, [](const std::string&) { return StatusListPage(); }},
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
    return rule ? rule->build(pageName) : ServerListPage();
}

bool PageChangesServerList(const std::string& pageName)
{
    const PageRule* rule = FindRule(pageName);
    return rule && rule->changesList;
}

}  // namespace Kelm
