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
// A report whose items grow with the range (the full listing) is made in
// pieces instead, as the connection takes them (Start, then Continue): the
// other items are rendered at Start, the growing ones a piece at a time.
//
// The server may be null (a report posted for a host that is not listed):
// every item then draws what an empty sample list gives and never reads
// through the missing server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/Server.h"

namespace Kelm {

// An item's HTML made a piece at a time.
class ReportItemPieces {
public:
    virtual ~ReportItemPieces() = default;
    // Appends about want bytes of the HTML to out (more by at most a row);
    // false once the last piece is appended.
    virtual bool Produce(std::string& out, size_t want) = 0;
};

class ReportItem : public Shareable {
public:
    ~ReportItem() override = default;
    // Appends the item's HTML for the server and the range to out.
    virtual void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) = 0;
    // The same HTML in pieces, for an item that grows with the range; null
    // (the default) for one that is rendered whole.
    virtual std::unique_ptr<ReportItemPieces> RenderInPieces(const SharedPtr<Server>& server, const TimeRange& range)
    {
        (void)server;
        (void)range;
        return nullptr;
    }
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

    // The same HTML in pieces: Start renders the items that are made
    // whole; each Continue then appends about want bytes of the report in
    // order, false once the last are appended.
    void Start();
    bool Continue(std::string& out, size_t want);

private:
    struct Entry {
        TimeRange range;
        SharedPtr<ReportItem> item;
    };
    // Started: HTML made at Start, or an item's pieces.
    struct Part {
        std::string html;
        std::unique_ptr<ReportItemPieces> pieces;
    };
    std::vector<Entry> m_items;
    SharedPtr<Server> m_server;
    std::vector<Part> m_parts;
    size_t m_part = 0;  // the next of m_parts to continue with
};

}  // namespace Kelm
