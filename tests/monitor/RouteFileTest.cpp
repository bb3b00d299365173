// Routes kept in the data folder: the text of routes.txt and back, lines
// that cannot be read, the atomic write, and a registry that starts with the
// routes an earlier run traced.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/Locations.h"
#include "monitor/RouteFile.h"
#include "monitor/ServerManager.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::CaptureLog;
using Kelm::Test::TempDir;

// The header lines that RoutesText writes before the routes and that ParseRoutesText requires: a
// text without them is rejected as a whole, as the "no header" check below shows.
const std::string HEADER = "// routes.txt\n// File version follows on next line.\n11\n\n";

TEST(RouteFile, TextAndBack)
{
    StoredRoutes routes;
    routes["far.example"] = StoredRoute{1797040000, {"10.0.2.1", "10.0.3.2", "10.0.3.9"}};
    routes["near"] = StoredRoute{1797040120, {"10.0.2.1"}};
    // Hops are kept as text, whatever family they are.
    routes["six.example"] = StoredRoute{1797040240, {"fd00::1", "fd00:1::2"}};
    // Each route becomes one line: the host name, a tab, the traced-at seconds, a tab, then the
    // hop texts joined by single spaces. IPv6 hops are written the same way as IPv4 ones.
    const std::string text = RoutesText(routes);
    EXPECT_EQ(text, HEADER +
                        "far.example\t1797040000\t10.0.2.1 10.0.3.2 10.0.3.9\n"
                        "near\t1797040120\t10.0.2.1\n"
                        "six.example\t1797040240\tfd00::1 fd00:1::2\n");
    StoredRoutes back;
    // Parsing the written text gives back the same three names with their times and hop lists, so
    // the text form loses nothing.
    ASSERT_TRUE(ParseRoutesText(text, back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back["far.example"].tracedAt, 1797040000u);
    EXPECT_EQ(back["far.example"].hops, routes["far.example"].hops);
    EXPECT_EQ(back["six.example"].hops, routes["six.example"].hops);
}

TEST(RouteFile, LinesThatCannotBeReadAreLeftOut)
{
    StoredRoutes routes;
    std::string log = CaptureLog([&] {
        // After the header come one good line and four that are dropped: a line with no tabs, one
        // with an empty name, one whose time is not a number, and an empty line. Only the good one
        // is kept. The two logged lines show that the log quotes the offending line whole, tabs
        // included.
        EXPECT_TRUE(ParseRoutesText(HEADER + "good\t5\t10.0.0.1\nno tabs at all\n\t7\t10.0.0.1\nbad\tsoon\t10.0.0.1\n\n",
                                    routes));
    });
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes["good"].hops, std::vector<std::string>{"10.0.0.1"});
    EXPECT_NE(log.find("ROUTES: a line of routes.txt cannot be read: no tabs at all\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot be read: bad\tsoon\t10.0.0.1\n"), std::string::npos) << log;
    // A text with no header makes the parse return false, whatever its lines hold.
    EXPECT_FALSE(ParseRoutesText("near\t5\t10.0.0.1\n", routes)) << "no header";

    std::vector<IpAddress> hops;
    EXPECT_TRUE(HopAddresses({"10.0.2.1", "fd00::1"}, hops));
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].GetIpv4(), 0x0A000201u);
    EXPECT_TRUE(hops[1].IsIpv6());
    // A name instead of an address fails the whole conversion. The output vector keeps the two
    // entries it had before the call.
    EXPECT_FALSE(HopAddresses({"10.0.2.1", "router.example"}, hops)) << "not an address";
    EXPECT_EQ(hops.size(), 2u) << "left as it was";
    // HopTexts is the reverse of HopAddresses and gives back the original texts.
    EXPECT_EQ(HopTexts(hops), (std::vector<std::string>{"10.0.2.1", "fd00::1"}));
}

TEST(RouteFile, WrittenWholeAndReadBack)
{
    TempDir dir;
    StoredRoutes routes;
    routes["far"] = StoredRoute{1797040000, {"10.0.2.1", "10.0.3.2"}};
    // The write goes through a "routes.txt.tmp" file beside the target, as the failure log below
    // names it. After a successful write no such file is left behind.
    ASSERT_TRUE(WriteRouteFile(dir.File("routes.txt"), routes));
    EXPECT_FALSE(Kelm::Test::FileExists(dir.File("routes.txt.tmp")));
    StoredRoutes back;
    ASSERT_TRUE(ReadRouteFile(dir.File("routes.txt"), back));
    EXPECT_EQ(back["far"].hops, routes["far"].hops);

    StoredRoutes none;
    // A missing file is not a failure: the read returns true and yields no routes.
    EXPECT_TRUE(ReadRouteFile(dir.File("missing.txt"), none)) << "no file: no routes";
    EXPECT_TRUE(none.empty());
    // When the folder does not exist, the write fails at opening the .tmp file and logs that path
    // with the reason.
    std::string log = CaptureLog([&] { EXPECT_FALSE(WriteRouteFile("/no/such/folder/routes.txt", routes)); });
    EXPECT_NE(log.find("open of /no/such/folder/routes.txt.tmp failed: "), std::string::npos) << log;
}

// The registry gives a listed host the route an earlier run traced, of
// either family; a host without one starts untraced.
TEST(RouteFile, TheRegistryStartsWithTheKeptRoutes)
{
    TempDir data;
    // The variable is set before the first GetDataFolder call, because the data folder is settled
    // once per process.
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    // server.txt lists three hosts. "Far.Example" is written in mixed case, while its kept route
    // is keyed "far.example". The lookup below finds it, so case does not separate them.
    data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n3\nFar.Example\n80\nsix\n80\n"
                             "fresh\n80\n");
    data.Write("routes.txt", HEADER + "far.example\t1797040000\t10.0.2.1 10.0.3.2\nsix\t1797040000\tfd00::1\n");
    ServerManager* manager = Singleton<ServerManager>::Instance();
    // Loading the server list is what fills the registry with the routes read from routes.txt.
    manager->GetServers();
    SharedPtr<Route> far = manager->GetRoute("far.example");
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->IsValid());
    // IPv4 hops come back as 32-bit values, high byte first.
    EXPECT_EQ(far->GetHops(), (std::vector<uint32_t>{0x0A000201, 0x0A000302}));
    EXPECT_EQ(far->GetTracedAt().GetSeconds(), 1797040000u);
    EXPECT_TRUE(manager->GetRoute("six")->IsValid()) << "an IPv6 route is kept too";
    // A listed host with no kept route gets a route that is not valid and has a traced time of 0.
    EXPECT_FALSE(manager->GetRoute("fresh")->IsValid());
    EXPECT_EQ(manager->GetRoute("fresh")->GetTracedAt().GetSeconds(), 0u);

    // A route traced now joins the file; the others stay in it.
    SharedPtr<Route> fresh(new Route("fresh", {IpAddress::FromIpv4(0x7F000001)}, Time(1797050000)));
    // Reporting a newly traced route rewrites routes.txt. The new route is added, and the routes
    // already kept stay in the file.
    manager->RouteTraced(fresh);
    StoredRoutes kept;
    ASSERT_TRUE(ReadRouteFile(data.File("routes.txt"), kept));
    EXPECT_EQ(kept["fresh"].hops, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(kept["fresh"].tracedAt, 1797050000u);
    EXPECT_EQ(kept["far.example"].hops, (std::vector<std::string>{"10.0.2.1", "10.0.3.2"}));
    EXPECT_EQ(kept["six"].hops, std::vector<std::string>{"fd00::1"});
}

}  // namespace
}  // namespace Kelm
