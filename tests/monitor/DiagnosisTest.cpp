// The order of the causes of a failed poll, with every network question
// answered by a fake, so no packet is sent.
#include <gtest/gtest.h>

#include "monitor/Diagnosis.h"
#include "monitor/PollSample.h"

namespace Kelm {
namespace {

// Stands in for every network question Diagnose can ask, so each case only sets flags, and it
// records in asked the order in which the costly questions came. RouteIsValid and RouteHops are
// answered from hops but are not recorded, so the expected strings list only network, Internet,
// name and router questions.
class FakeProbes : public NetworkProbes {
public:
    bool networkUp = true;
    bool internetUp = true;
    bool resolves = true;
    std::vector<uint32_t> hops;  // empty: the route is not valid
    bool badRouterFound = false;

    // What was asked, in order.
    std::string asked;

    // The comma operator appends the question's name first, then yields the flag as the answer.
    bool IsNetworkUp() override { return asked += "network ", networkUp; }
    bool IsInternetUp() override { return asked += "internet ", internetUp; }
    bool NameResolves(const std::string&) override { return asked += "name ", resolves; }
    bool RouteIsValid(Route&) override { return !hops.empty(); }
    std::vector<uint32_t> RouteHops(Route&) override { return hops; }
    // Blames the last hop, so every case with hops {A, B} that finds a bad router expects B as the
    // router.
    bool FindBadRouter(Route&, uint32_t& address) override
    {
        asked += "routers ";
        if (badRouterFound) address = hops.back();
        return badRouterFound;
    }

    // The IPv6 questions, answered from their own flags.
    bool networkUp6 = true;
    bool internetUp6 = true;
    // Returned by FindBadRouter6 under the same badRouterFound flag as the IPv4 search, so an IPv6
    // case needs no hop list of IPv6 addresses.
    IpAddress badRouter6 = IpAddress::FromText("fd77:1::2");
    bool IsNetworkUp6() override { return asked += "network6 ", networkUp6; }
    bool IsInternetUp6() override { return asked += "internet6 ", internetUp6; }
    bool FindBadRouter6(Route&, IpAddress& address) override
    {
        asked += "routers6 ";
        if (badRouterFound) address = badRouter6;
        return badRouterFound;
    }
};

TEST(Diagnose, CausesInOrder)
{
    const uint32_t A = 0x0A000001, B = 0x0A000002;
    struct Case {
        const char* what;
        bool networkUp, internetUp, resolves;
        std::vector<uint32_t> hops;
        bool badRouter;
        int status;
        uint32_t router;
        const char* asked;
    };
    // A false answer ends the questioning. For example, in "no Internet", asked stops after
    // "internet ". With a single hop the Internet question and the router search are both skipped,
    // so a down Internet still gives Server down. With no hops, Server down comes without any
    // router search.
    const Case cases[] = {
        {"no network decides before anything", false, true, true, {A, B}, true, PollSample::KELM_NO_NETWORK, 0,
         "network "},
        {"server down", true, true, true, {A, B}, false, PollSample::KELM_SERVER_DOWN, 0,
         "network internet name routers "},
        {"bad router", true, true, true, {A, B}, true, PollSample::KELM_BAD_ROUTER, B,
         "network internet name routers "},
        {"bad name: no router search", true, true, false, {A, B}, true, PollSample::KELM_BAD_NAME, 0,
         "network internet name "},
        {"no route yet: no router search", true, true, true, {}, true, PollSample::KELM_SERVER_DOWN, 0,
         "network internet name "},
        {"no Internet", true, false, true, {A, B}, true, PollSample::KELM_NO_INTERNET, 0, "network internet "},
        {"no Internet without a route", true, false, false, {}, false, PollSample::KELM_NO_INTERNET, 0,
         "network internet "},
        {"one hop skips the Internet check and the router search", true, false, true, {A}, true,
         PollSample::KELM_SERVER_DOWN, 0, "network name "},
        {"one hop, name gone", true, false, false, {A}, true, PollSample::KELM_BAD_NAME, 0, "network name "},
    };
    // One Route serves every case. Each case builds a fresh FakeProbes, so asked starts empty and
    // no flag carries over.
    Route route("fake.example.com");
    for (const Case& c : cases) {
        FakeProbes probes;
        probes.networkUp = c.networkUp;
        probes.internetUp = c.internetUp;
        probes.resolves = c.resolves;
        probes.hops = c.hops;
        probes.badRouterFound = c.badRouter;
        // The status starts at -1 so that a case which is left unset fails. The router must end as
        // 0 in every case that finds no bad router.
        int status = -1;
        uint32_t router = 0;
        Diagnose(status, router, "fake.example.com", route, probes);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(router, c.router) << c.what;
        EXPECT_EQ(probes.asked, c.asked) << c.what;
    }
}

// An IPv6 target is asked about IPv6 only, in the same order; its bad
// router is an IPv6 hop. The IPv4 flags are down throughout: asking them
// would change the answer.
TEST(Diagnose, Ipv6TargetsAskAboutIpv6)
{
    const uint32_t A = 0x0A000001, B = 0x0A000002;
    struct Case {
        const char* what;
        bool networkUp6, internetUp6, resolves;
        std::vector<uint32_t> hops;
        bool badRouter;
        int status;
        const char* router;
        const char* asked;
    };
    // Same order as the IPv4 table, with the 6 questions in place of network, Internet and
    // routers. The name question is shared by both families.
    const Case cases[] = {
        {"no IPv6 network", false, true, true, {A, B}, true, PollSample::KELM_NO_NETWORK, "", "network6 "},
        {"no Internet over IPv6", true, false, true, {A, B}, true, PollSample::KELM_NO_INTERNET, "",
         "network6 internet6 "},
        {"bad IPv6 router", true, true, true, {A, B}, true, PollSample::KELM_BAD_ROUTER, "fd77:1::2",
         "network6 internet6 name routers6 "},
        {"server down", true, true, true, {A, B}, false, PollSample::KELM_SERVER_DOWN, "",
         "network6 internet6 name routers6 "},
        {"one hop", true, false, true, {A}, true, PollSample::KELM_SERVER_DOWN, "", "network6 name "},
    };
    Route route("fake.example.com");
    for (const Case& c : cases) {
        FakeProbes probes;
        // Both IPv4 answers are down, so any IPv4 question would show as "network " or "internet "
        // in asked and turn the status into No network or No Internet.
        probes.networkUp = false;
        probes.internetUp = false;
        probes.networkUp6 = c.networkUp6;
        probes.internetUp6 = c.internetUp6;
        probes.resolves = c.resolves;
        probes.hops = c.hops;
        probes.badRouterFound = c.badRouter;
        int status = -1;
        // A default IpAddress gives "" as text, which is what every case without a bad router
        // expects.
        IpAddress router;
        Diagnose(status, router, "fake.example.com", route, probes, AF_INET6);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(router.GetText(), c.router) << c.what;
        EXPECT_EQ(probes.asked, c.asked) << c.what;
    }
}

TEST(Diagnose, RouterTextOfEitherFamily)
{
    std::string state, fault;
    // An IPv6 address, when one is given, is written in its text form after "Bad router".
    GetStatusText(PollSample::KELM_BAD_ROUTER, state, fault, 0, IpAddress::FromText("2001:db8:0:2::1"));
    EXPECT_EQ(fault, "Bad router 2001:db8:0:2::1");
    fault.clear();
    GetStatusText(PollSample::KELM_BAD_ROUTER, state, fault, 0x0A4D0102, IpAddress());
    EXPECT_EQ(fault, "Bad router 10.77.1.2");
    fault.clear();
    GetStatusText(PollSample::KELM_BAD_ROUTER, state, fault, 0, IpAddress());
    EXPECT_EQ(fault, "Bad router");
    const int BAD_ROUTER = PollSample::KELM_BAD_ROUTER;
    // RouterText yields just the address text, taking the same IPv6-first choice as GetStatusText.
    EXPECT_EQ(RouterText(BAD_ROUTER, 0, IpAddress::FromText("fd77::1")), "fd77::1");
    EXPECT_EQ(RouterText(BAD_ROUTER, 0x0A4D0102, IpAddress()), "10.77.1.2");
    EXPECT_EQ(RouterText(BAD_ROUTER, 0, IpAddress()), "");
    // For any status other than Bad router the text is empty, even when an address is passed and
    // the number slot holds 404.
    EXPECT_EQ(RouterText(PollSample::KELM_ANSWER_FAULT, 404, IpAddress::FromText("fd77::1")), "")
        << "no router for any other status";
}

}  // namespace
}  // namespace Kelm
