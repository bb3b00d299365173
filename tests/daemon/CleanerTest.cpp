// The chart cleaner over real folders, with the process clock set where each
// test needs it relative to the files' real status-change times: the age
// rule and its log lines, which names are swept (chart pictures only, never
// history), links and folders named like charts, the bound on young charts,
// a folder that cannot be listed, and the thread's hourly loop.
#include "daemon/Cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::CaptureLog;
using Test::FakeClock;
using Test::FileExists;
using Test::TempDir;
using Test::WaitUntil;
using Test::WaitUntilSoleOwner;

uint32_t ChangeTime(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return static_cast<uint32_t>(info.st_ctime);
}

const std::string SLEEP_LINE = "Cleaner finished sweep. Sleeping....\n";

// The log holds the deletion line of name with that result, whatever age it
// gives (files made one after another may differ by a second).
bool LoggedDeletion(const std::string& log, const std::string& name, int result)
{
    size_t start = log.find("File " + name + " is ");
    if (start == std::string::npos) return false;
    std::string line = log.substr(start, log.find('\n', start) - start);
    std::string ending = " old - Deleting file... result: " + std::to_string(result);
    return line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
}

TEST(Cleaner, DeletesChartsOlderThanThreeDays)
{
    struct Case {
        int64_t age;  // of the file's status change at the sweep, seconds
        bool kept;
        std::string line;
    };
    const Case cases[] = {
        {259200, true, ""},
        {259201, false, "File chart-a.png is 3 days 1 sec old - Deleting file... result: 0\n"},
        {0, true, ""},
        {-100000, true, ""},  // changed "later" than now: the clock was set back
        {90061 + 604800, false, "File chart-a.png is 1 week 1 day 1 hour 1 min 1 sec old - Deleting file... result: 0\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.Write("chart-a.png", "png");
        FakeClock clock(static_cast<uint32_t>(ChangeTime(dir.File("chart-a.png")) + c.age));
        Cleaner cleaner(dir.Path());
        std::string log = CaptureLog([&] { EXPECT_TRUE(cleaner.Sweep()); });
        EXPECT_EQ(log, "Cleaner: testing 1 files for date.\n" + c.line + SLEEP_LINE) << "age " << c.age;
        EXPECT_EQ(FileExists(dir.File("chart-a.png")), c.kept) << "age " << c.age;
    }
}

TEST(Cleaner, SweepsOnlyNamesHoldingChart)
{
    TempDir dir;
    for (const char* name : {"old-chart-1.png", "chart-2.png", "server.txt", "v1.0-alpha-80.dat", "chart.png"}) {
        dir.Write(name, "x");
    }
    FakeClock clock(ChangeTime(dir.File("chart-2.png")) + 10 * 86400);
    std::string log = CaptureLog([&] { Cleaner(dir.Path()).Sweep(); });

    EXPECT_NE(log.find("Cleaner: testing 2 files for date.\n"), std::string::npos) << log;
    EXPECT_TRUE(LoggedDeletion(log, "old-chart-1.png", 0)) << log;
    EXPECT_TRUE(LoggedDeletion(log, "chart-2.png", 0)) << log;
    EXPECT_FALSE(FileExists(dir.File("old-chart-1.png")));
    EXPECT_FALSE(FileExists(dir.File("chart-2.png")));
    for (const char* kept : {"server.txt", "v1.0-alpha-80.dat", "chart.png"}) {
        EXPECT_TRUE(FileExists(dir.File(kept))) << kept;
    }
}

TEST(Cleaner, EmptyFolderCountsZero)
{
    TempDir dir;
    Cleaner cleaner(dir.Path());
    EXPECT_EQ(CaptureLog([&] { EXPECT_TRUE(cleaner.Sweep()); }), "Cleaner: testing 0 files for date.\n" + SLEEP_LINE);
}

TEST(Cleaner, LinksLoseOnlyTheLinkAndOtherEntriesStay)
{
    TempDir dir, outside;
    outside.Write("precious.png", "keep me");
    ASSERT_EQ(symlink(outside.File("precious.png").c_str(), dir.File("chart-x.png").c_str()), 0);
    ASSERT_EQ(symlink(outside.File("gone.png").c_str(), dir.File("chart-dangling.png").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("chart-folder.png").c_str(), 0755), 0);
    dir.Write("chart-folder.png/inner.png", "x");

    FakeClock clock(ChangeTime(outside.File("precious.png")) + 4 * 86400);
    // Without the trailing "/": the cleaner puts one between folder and name.
    std::string folder = dir.Path().substr(0, dir.Path().size() - 1);
    std::string log = CaptureLog([&] { EXPECT_TRUE(Cleaner(folder).Sweep()); });

    EXPECT_NE(log.find("File chart-x.png is 4 days old - Deleting file... result: 0\n"), std::string::npos) << log;
    struct stat info {};
    EXPECT_NE(lstat(dir.File("chart-x.png").c_str(), &info), 0) << "the link is gone";
    EXPECT_EQ(outside.Read("precious.png"), "keep me") << "what it pointed at is not";
    EXPECT_TRUE(LoggedDeletion(log, "chart-dangling.png", 0)) << "a link is judged by itself:\n" << log;
    EXPECT_NE(lstat(dir.File("chart-dangling.png").c_str(), &info), 0);
    EXPECT_EQ(log.find("chart-folder.png"), std::string::npos) << "a folder is never a chart:\n" << log;
    EXPECT_TRUE(FileExists(dir.File("chart-folder.png/inner.png")));
}

// A data folder as the daemon keeps it, everything four days old: only the
// chart pictures go, whatever the case of their names; the history of a
// server whose name holds "chart-" and any other file stay.
TEST(Cleaner, OnlyChartPicturesGoNeverHistory)
{
    TempDir dir, outside;
    for (const char* name : {"v1.0-chart-x.example-80.dat", "v1.0-chart-x.example-80.timing", "server.txt",
                             "my-chart-notes.txt", "chart-1-0.png", "CHART-2.PNG"}) {
        dir.Write(name, "x");
    }
    outside.Write("target.png", "keep me");
    ASSERT_EQ(symlink(outside.File("target.png").c_str(), dir.File("chart-l.png").c_str()), 0);
    FakeClock clock(ChangeTime(dir.File("CHART-2.PNG")) + 4 * 86400);
    std::string log = CaptureLog([&] { EXPECT_TRUE(Cleaner(dir.Path()).Sweep()); });

    EXPECT_NE(log.find("Cleaner: testing 3 files for date.\n"), std::string::npos) << log;
    for (const char* gone : {"chart-1-0.png", "CHART-2.PNG", "chart-l.png"}) {
        EXPECT_TRUE(LoggedDeletion(log, gone, 0)) << gone << "\n" << log;
        struct stat info {};
        EXPECT_NE(lstat(dir.File(gone).c_str(), &info), 0) << gone;
    }
    for (const char* kept :
         {"v1.0-chart-x.example-80.dat", "v1.0-chart-x.example-80.timing", "server.txt", "my-chart-notes.txt"}) {
        EXPECT_TRUE(FileExists(dir.File(kept))) << kept;
    }
    EXPECT_EQ(outside.Read("target.png"), "keep me");
    EXPECT_EQ(log.find("Failed to stat"), std::string::npos) << log;
}

// Young charts are kept up to 2,000 files and 200 MB; past that the oldest
// written go first.
TEST(Cleaner, TheNewestChartsAreKeptWithinTheBound)
{
    TempDir dir;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (unsigned k = 0; k < CLEANER_MAX_CHARTS + 1; ++k) {
        dir.Write("chart-" + std::to_string(now) + "-" + std::to_string(k) + ".png", "x");
    }
    // The oldest by when it was written, though not first by name.
    const std::string oldest = dir.File("chart-" + std::to_string(now) + "-1000.png");
    const timespec hourAgo[2] = {{static_cast<time_t>(now - 3600), 0}, {static_cast<time_t>(now - 3600), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, oldest.c_str(), hourAgo, 0), 0);
    std::string log = CaptureLog([&] { EXPECT_TRUE(Cleaner(dir.Path()).Sweep()); });
    EXPECT_FALSE(FileExists(oldest)) << log.substr(0, 400);
    EXPECT_NE(log.find("is past the newest 2000 charts or 200 MB - Deleting file... result: 0\n"), std::string::npos);
    size_t left = 0;
    for (unsigned k = 0; k < CLEANER_MAX_CHARTS + 1; ++k) {
        left += FileExists(dir.File("chart-" + std::to_string(now) + "-" + std::to_string(k) + ".png")) ? 1 : 0;
    }
    EXPECT_EQ(left, CLEANER_MAX_CHARTS);

    // Three charts of 80 MB (sparse files): the oldest goes.
    TempDir big;
    for (int k = 0; k < 3; ++k) {
        const std::string path = big.File("chart-big-" + std::to_string(k) + ".png");
        big.Write("chart-big-" + std::to_string(k) + ".png", "");
        ASSERT_EQ(truncate(path.c_str(), 80 * 1024 * 1024), 0);
        const timespec when[2] = {{static_cast<time_t>(now - 100 + k), 0}, {static_cast<time_t>(now - 100 + k), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
    }
    CaptureLog([&] { EXPECT_TRUE(Cleaner(big.Path()).Sweep()); });
    EXPECT_FALSE(FileExists(big.File("chart-big-0.png")));
    EXPECT_TRUE(FileExists(big.File("chart-big-1.png")));
    EXPECT_TRUE(FileExists(big.File("chart-big-2.png")));
}

// Charts drawn between sweeps wake the thread every hundred.
TEST(Cleaner, ManyChartsWakeTheSweepEarly)
{
    TempDir dir;
    SharedPtr<Cleaner> cleaner(new Cleaner(dir.Path()));
    PauseGate& pause = cleaner->GetPause();
    CaptureLog([&] {
        Start(cleaner.Get());
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 1 && pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        for (unsigned k = 0; k + 1 < CLEANER_CHARTS_PER_WAKE; ++k) cleaner->ChartWritten();
        EXPECT_EQ(pause.GetPauseCount(), 1) << "not yet";
        cleaner->ChartWritten();
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 2 && pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        cleaner->Stop();
        cleaner->Wake();
        EXPECT_TRUE(WaitUntilSoleOwner(*cleaner));
    });
}

TEST(Cleaner, FolderThatCannotBeListedIsLogged)
{
    Cleaner cleaner("/no/such/folder/");
    EXPECT_EQ(CaptureLog([&] { EXPECT_FALSE(cleaner.Sweep()); }),
              "ListDir: opendir of /no/such/folder/ failed: No such file or directory\n"
              "Cleaner: failed to get Directory listing of /no/such/folder/\n");
}

// The thread: a failed listing waits the full hour like a sweep does (no
// spinning, one line per attempt); a wake-up makes the next attempt at once;
// a stop ends the thread.
TEST(Cleaner, FailedListingWaitsTheHourToo)
{
    SharedPtr<Cleaner> cleaner(new Cleaner("/no/such/folder/"));
    PauseGate& pause = cleaner->GetPause();
    std::string log = CaptureLog([&] {
        Start(cleaner.Get());
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 1 && pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        cleaner->Wake();
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 2 && pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        cleaner->Stop();
        cleaner->Wake();
        EXPECT_TRUE(WaitUntilSoleOwner(*cleaner));
    });
    EXPECT_EQ(pause.GetPauseCount(), 2);
    const std::string failure = "Cleaner: failed to get Directory listing of /no/such/folder/\n";
    size_t first = log.find(failure);
    ASSERT_NE(first, std::string::npos) << log;
    size_t second = log.find(failure, first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find(failure, second + 1), std::string::npos) << "two attempts, two lines:\n" << log;
}

TEST(Cleaner, ThreadSweepsAgainAfterEachPause)
{
    TempDir dir;
    dir.Write("chart-1.png", "x");
    FakeClock clock(ChangeTime(dir.File("chart-1.png")) + 5 * 86400);
    SharedPtr<Cleaner> cleaner(new Cleaner(dir.Path()));
    PauseGate& pause = cleaner->GetPause();
    CaptureLog([&] {
        Start(cleaner.Get());
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        EXPECT_FALSE(FileExists(dir.File("chart-1.png")));
        dir.Write("chart-2.png", "x");
        clock = ChangeTime(dir.File("chart-2.png")) + 5 * 86400;
        cleaner->Wake();
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 2 && pause.GetPausingSeconds() == CLEANER_PAUSE; }));
        EXPECT_FALSE(FileExists(dir.File("chart-2.png")));
        cleaner->Stop();
        cleaner->Wake();
        EXPECT_TRUE(WaitUntilSoleOwner(*cleaner));
    });
}

}  // namespace
}  // namespace Kelm
