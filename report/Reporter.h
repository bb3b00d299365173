// A report: an ordered list of items, each paired with the time range it
// covers, all about one monitored server. A page makes a Reporter for one
// request, fills it, renders it once into one string and drops it.
//
//     Reporter reporter;
//     reporter.SetServer(server);
//     reporter.AddItem(range, new ReportItemTable());   // the reporter owns it
//     std::string html;
//     reporter.Render(html);                            // each item, then "<br>"
//
// The server may be null (a report posted for a host that is not listed):
// every item then draws what an empty sample list gives and never reads
// through the missing server.
#pragma once

#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/Server.h"

namespace Kelm {

class ReportItem : public Shareable {
public:
    ~ReportItem() override = default;
    // Appends the item's HTML for the server and the range to out.
    virtual void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) = 0;
};

// A fixed piece of HTML; ignores server and range.
class ReportItemJustText : public ReportItem {
public:
    explicit ReportItemJustText(const std::string& text) : m_text(text) {}
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;

private:
    const std::string m_text;
};

class Reporter : public Shareable {
public:
    void SetServer(const SharedPtr<Server>& server) { m_server = server; }
    // Takes a reference to the item: hand over a new item and do not release it.
    void AddItem(const TimeRange& range, ReportItem* item);
    // Every item in the order added, each followed by "<br>". Always true.
    bool Render(std::string& out);

private:
    struct Entry {
        TimeRange range;
        SharedPtr<ReportItem> item;
    };
    std::vector<Entry> m_items;
    SharedPtr<Server> m_server;
};

}  // namespace Kelm
