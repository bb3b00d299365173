// The orderly stop writes every pending sample, tries again for a while
// when some cannot be written and says what it lost, and the real daemon
// reads the server list before it serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::ReadFile;
using Kelm::Test::TempDir;

const std::string HEADER = "// server.txt\n// File version follows on next line.\n11\n\n";

TEST(Stop, StopSignalWritesEveryPendingSample)
{
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir app, data;
        data.Write("server.txt", HEADER + "2\nlocalhost\n80\n127.0.0.1\n8080\n");
        // 25 samples each: two batches written at once, four still pending.
        Daemon helper({.arguments = {"25"}, .appDir = app.Path(), .dataDir = data.Path(), .binary = FLUSH_HELPER_BINARY});
        ASSERT_TRUE(helper.WaitForOutput("SAMPLES ADDED\n")) << helper.Output();
        EXPECT_EQ(data.Read("v1.0-localhost-80.dat").size(), 22u * 16);

        EXPECT_EQ(helper.Stop(signal), 0) << helper.Output();
        EXPECT_NE(helper.Output().find("Farview stopping.\n"), std::string::npos) << helper.Output();
        for (const char* file : {"v1.0-localhost-80.dat", "v1.0-127.0.0.1-8080.dat"}) {
            const std::string bytes = data.Read(file);
            ASSERT_EQ(bytes.size(), 25u * 16) << file << " after signal " << signal;
            for (uint32_t i = 0; i < 25; ++i) {
                uint32_t time = 0;
                for (int k = 3; k >= 0; --k) time = time << 8 | static_cast<unsigned char>(bytes[16 * i + k]);
                EXPECT_EQ(time, 1200 + 120 * i) << file << " record " << i;
                EXPECT_EQ(static_cast<unsigned char>(bytes[16 * i + 8]), i) << file << " record " << i;
            }
        }
    }
}

using Kelm::Test::Occurrences;

// One store cannot write (a folder stands where its data file goes): the
// stop tries again for five seconds, names what it lost and exits 1. The
// other store's samples are all written.
TEST(Stop, SamplesThatCannotBeWrittenAreTriedForFiveSecondsThenNamedAsLost)
{
    TempDir app, data;
    data.Write("server.txt", HEADER + "2\nlocalhost\n80\n127.0.0.1\n8080\n");
    ASSERT_EQ(mkdir(data.File("v1.0-localhost-80.dat").c_str(), 0755), 0);
    Daemon helper({.arguments = {"25"}, .appDir = app.Path(), .dataDir = data.Path(), .binary = FLUSH_HELPER_BINARY});
    ASSERT_TRUE(helper.WaitForOutput("SAMPLES ADDED\n")) << helper.Output();

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(helper.Pid(), SIGTERM), 0);
    EXPECT_EQ(helper.WaitForExit(), 1) << helper.Output();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900)) << "gave up before five seconds";
    EXPECT_LE(took, std::chrono::seconds(8));
    const std::string log = helper.Output();
    EXPECT_NE(log.find("Lost 25 samples of localhost port 80: they could not be written.\nFarview stopping.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("samples of 127.0.0.1"), std::string::npos) << log;
    EXPECT_GE(Occurrences(log, "WRITING FAILED to open file"), 4u) << "tried more than once";
    EXPECT_EQ(data.Read("v1.0-127.0.0.1-8080.dat").size(), 25u * 16);
}

// Room comes back while the stop is trying: everything is written and the
// stop is clean.
TEST(Stop, RoomWithinFiveSecondsSavesEverything)
{
    TempDir app, data;
    data.Write("server.txt", HEADER + "1\nlocalhost\n80\n");
    const std::string blocked = data.File("v1.0-localhost-80.dat");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    Daemon helper({.arguments = {"25"}, .appDir = app.Path(), .dataDir = data.Path(), .binary = FLUSH_HELPER_BINARY});
    ASSERT_TRUE(helper.WaitForOutput("SAMPLES ADDED\n")) << helper.Output();
    const size_t failedBefore = Occurrences(helper.Output(), "WRITING FAILED to open file");

    ASSERT_EQ(kill(helper.Pid(), SIGTERM), 0);
    // The stop has tried once and failed: make room.
    ASSERT_TRUE(Kelm::Test::WaitUntil(
        [&] { return Occurrences(helper.Output(), "WRITING FAILED to open file") > failedBefore; }))
        << helper.Output();
    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    EXPECT_EQ(helper.WaitForExit(), 0) << helper.Output();
    EXPECT_EQ(helper.Output().find("Lost "), std::string::npos);
    EXPECT_EQ(data.Read("v1.0-localhost-80.dat").size(), 25u * 16);
}

TEST(Stop, DaemonReadsTheServerListAtStartAndStopsCleanly)
{
    struct Case {
        const char* list;  // null: no server.txt
        const char* expected;
    };
    const std::string oneOfTwo = HEADER + "2\nlocalhost\n80\n";
    const Case cases[] = {
        {nullptr, "Failed to open servers file.\n"},
        {oneOfTwo.c_str(), "Expected server name.\n"},
    };
    for (const Case& each : cases) {
        TempDir app, data;
        if (each.list) data.Write("server.txt", each.list);
        Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_TRUE(daemon.WaitForOutput(each.expected)) << daemon.Output();
        EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Output();
        EXPECT_NE(daemon.Output().find("Farview stopping.\n"), std::string::npos) << daemon.Output();
    }
}

}  // namespace
}  // namespace Kelm
