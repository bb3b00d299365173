// See ServerListPage.h. The list is a copy taken from the registry; each row
// reads its server's facts in one go under the server's lock, so the values
// of a row belong to one poll.
#include "web/ServerListPage.h"

#include "concurrency/Time.h"
#include "foundation/Strings.h"
#include "monitor/PollSample.h"
#include "monitor/ServerManager.h"
#include "foundation/HtmlEscape.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

// Appended piece by piece: the page is made for every request of the list,
// and a chain of "+" would make a new string at each step.
void AppendServerRow(std::string& page, Server& server)
{
    const ServerFacts facts = server.GetFacts();
    std::string stateWord;
    std::string faultText;
    GetStatusText(facts.status, stateWord, faultText, facts.routerAddress, facts.router6);
    const std::string name = server.GetName();
    const int port = server.GetPort();
    page += "<tr><td>";
    page += HtmlEscape(name);
    page += " Port ";
    page += ToString(port);
    page += "</td><td>";
    page += stateWord;
    page += "</td><td>";
    page += faultText;
    page += "</td><td>";
    page += facts.stateDuration.GetText();
    page += "</td> <td> <a href=\"details-";
    page += HtmlEscape(MakePageKey(name, port));
    page += ".html\">Details...</a> </td> </tr>";
}

std::string ListPageOf(const std::vector<SharedPtr<Server>>& servers)
{
    std::string page = PageHeader(!servers.empty());
    if (servers.empty()) {
        page += "<b>Welcome to Farview!</b><br>Currently you are not monitoring any servers.";
    } else {
        page += "<table BORDER  CELLPADDING=2 CELLSPACING=0 >";
        page += " <tr> <td><b>Server name  </b> </td> <td><b>Status</b> </td><td><b>Fault</b></td> <td><b> "
                "Time</b> </td> <td> </td> </tr>";
        page.reserve(page.size() + 256 * servers.size() + 256);
        for (const SharedPtr<Server>& server : servers) AppendServerRow(page, *server);
        page += " </table>";
    }
    page += "<br><br><a href=\"add.html\">Add a new server</a>";
    if (!servers.empty()) page += "<br><a href=\"del-choose.html\">Delete a server</a>";
    page += "<br>" + PageFooter();
    return page;
}

}  // namespace

std::string ServerListPage()
{
    return ListPageOf(Singleton<ServerManager>::Instance()->GetServers());
}

namespace {

// The last page TryServerListPage made on this thread, and what it was made
// from: the second its time text shows, the count of state changes read
// before the rows, and the servers listed. While all three are the same, a
// new page would be the same bytes.
struct MadeListPage {
    bool made = false;
    uint32_t second = 0;
    uint64_t stateChanges = 0;
    std::vector<SharedPtr<Server>> servers;
    std::string page;
};

thread_local MadeListPage t_made;

}  // namespace

bool TryServerListPage(std::string& page)
{
    const uint64_t stateChanges = Server::GetStateChanges();
    const uint32_t second = Time().GetSeconds();
    std::vector<SharedPtr<Server>> servers;
    if (!Singleton<ServerManager>::Instance()->TryGetServers(servers) || servers.size() > QUICK_LIST_SERVERS) {
        return false;
    }
    if (!t_made.made || t_made.second != second || t_made.stateChanges != stateChanges || t_made.servers != servers) {
        // A page whose time text came out a second later than read here is
        // kept under the earlier second, so it is made again at the next.
        t_made.page = ListPageOf(servers);
        t_made.made = true;
        t_made.second = second;
        t_made.stateChanges = stateChanges;
        t_made.servers = std::move(servers);
    }
    page = t_made.page;
    return true;
}

}  // namespace Kelm
