// See Reporter.h.
#include "report/Reporter.h"

namespace Kelm {

void ReportItemJustText::Render(const SharedPtr<Server>&, const TimeRange&, std::string& out)
{
    out += m_text;
}

void Reporter::AddItem(const TimeRange& range, ReportItem* item)
{
    m_items.push_back(Entry{range, SharedPtr<ReportItem>(item)});
}

bool Reporter::Render(std::string& out)
{
    for (const Entry& entry : m_items) {
        entry.item->Render(m_server, entry.range, out);
        out += "<br>";
    }
    return true;
}

}  // namespace Kelm
