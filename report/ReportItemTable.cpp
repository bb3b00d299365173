// See ReportItemTable.h.
#include "report/ReportItemTable.h"

#include <vector>

#include "report/StateInterval.h"

namespace Kelm {

namespace {

// Rendered whole, the listing is still made in steps of this many bytes.
constexpr size_t WHOLE_STEP = 1024 * 1024;

// This is a state machine over the reader. It opens the table on the first call, emits buffered
// rows, refills the buffer from the reader, and closes the table once the reader is done and every
// row is out.
class TablePieces : public ReportItemPieces {
public:
    TablePieces(const SharedPtr<Server>& server, const TimeRange& range) : m_reader(server, range) {}

    bool Produce(std::string& out, size_t want) override
    {
        // The target is want bytes past the current size. A row begun below it is finished, so out
        // can overshoot by up to one row.
        const size_t end = out.size() + want;
        // The opening tag is written once, even when want is 0.
        if (!m_opened) out += "<table border cellpadding=2 cellspacing=0>";
        m_opened = true;
        while (out.size() < end) {
            if (m_next < m_rows.size()) {
                AppendRow(m_rows[m_next++], out);
                continue;
            }
            if (m_done) {
                out += "</table>";
                return false;
            }
            m_rows.clear();
            m_next = 0;
            // The last Next may still have appended rows. m_done is only acted on after those rows
            // are emitted.
            m_done = !m_reader.Next(m_rows);
        }
        return true;
    }

private:
    static void AppendRow(const StateInterval& interval, std::string& out)
    {
        out += "\n<tr> <td><font size=1>";
        out += interval.range.GetText();
        out += "</td> <td><font size=1>";
        out += interval.range.GetDuration().GetText();
        out += "</td> <td><font size=1>";
        out += GetStatusLabel(interval.status, interval.detail);
        out += "</td>";
    }

    StateIntervalReader m_reader;
    std::vector<StateInterval> m_rows;
    size_t m_next = 0;  // of m_rows
    bool m_opened = false;
    bool m_done = false;
};

}  // namespace

std::unique_ptr<ReportItemPieces> ReportItemTable::RenderInPieces(const SharedPtr<Server>& server,
                                                                  const TimeRange& range)
{
    return std::make_unique<TablePieces>(server, range);
}

// This drains the pieces into out in 1 MiB steps until Produce reports the closing tag was
// written.
void ReportItemTable::Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out)
{
    std::unique_ptr<ReportItemPieces> pieces = RenderInPieces(server, range);
    while (pieces->Produce(out, WHOLE_STEP)) {
    }
}

}  // namespace Kelm
