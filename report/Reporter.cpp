// See Reporter.h.
#include "report/Reporter.h"

namespace Kelm {

void ReportItemJustText::Render(const SharedPtr<Server>&, const TimeRange&, std::string& out)
{
    out += m_text;
}

void Reporter::AddItem(const TimeRange& range, ReportItem* item)
{
    // The SharedPtr takes the raw pointer, so the caller hands the item over.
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

void Reporter::Start()
{
    m_parts.clear();
    m_part = 0;
    // This returns the last part's HTML when that part has no pieces; otherwise it appends a new
    // HTML part. Consecutive whole items thus share one string, and text after a pieces item goes
    // into a fresh part after it, keeping the order.
    auto text = [this]() -> std::string& {
        if (m_parts.empty() || m_parts.back().pieces) m_parts.emplace_back();
        return m_parts.back().html;
    };
    for (const Entry& entry : m_items) {
        std::unique_ptr<ReportItemPieces> pieces = entry.item->RenderInPieces(m_server, entry.range);
        if (pieces) {
            m_parts.push_back(Part{std::string(), std::move(pieces)});
        } else {
            entry.item->Render(m_server, entry.range, text());
        }
        // The "<br>" after a pieces item lands in the part that follows it.
        text() += "<br>";
    }
}

bool Reporter::Continue(std::string& out, size_t want)
{
    const size_t end = out.size() + want;
    while (m_part < m_parts.size() && out.size() < end) {
        Part& part = m_parts[m_part];
        if (part.pieces) {
            // Produce gets only the remaining budget. If it returns true, the same part resumes on
            // the next call once the loop ends.
            if (part.pieces->Produce(out, end - out.size())) continue;
            part.pieces.reset();
        } else {
            out += part.html;
            // Swapping with an empty string frees the sent HTML's memory.
            std::string().swap(part.html);
        }
        ++m_part;
    }
    // This returns true while any part is still unfinished.
    return m_part < m_parts.size();
}

}  // namespace Kelm
