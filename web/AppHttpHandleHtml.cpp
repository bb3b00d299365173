// See AppHttpHandleHtml.h. The delete page deletes when it is requested, so
// a request for it that another web site started is refused with 403 before
// the page is built.
#include "web/AppHttpHandleHtml.h"

#include "foundation/Log.h"
#include "web/CrossSite.h"
#include "web/PageFrame.h"
#include "web/PageRouter.h"
#include "web/ServerListPage.h"

namespace Kelm {

HttpAnswer AppHttpHandleHtml::HandleRequest(const ReceivedRequest& request)
{
    std::string pageName = GetPageName(request.path);
    if (PageChangesServerList(pageName) && IsCrossSiteRequest(request)) {
        Log("** Refused a cross-site request for " + ShownInLog(pageName) + "\n");
        return HttpAnswer::Page(403, "text/html", CrossSiteRefusalPage());
    }
    return HttpAnswer::Page(200, PageIsUtf8(pageName) ? UTF8_PAGE_TYPE : "text/html", BuildPage(pageName));
}

bool AppHttpHandleHtml::AnswerAtOnce(const ReceivedRequest& request, HttpAnswer& answer)
{
    std::string page;
    if (GetPageName(request.path) != "index" || !TryServerListPage(page)) return false;
    answer = HttpAnswer::Page(200, "text/html", std::move(page));
    return true;
}

}  // namespace Kelm
