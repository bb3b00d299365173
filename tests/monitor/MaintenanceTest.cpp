// Maintenance windows without a daemon: weekly windows in a zone with
// daylight saving time across both changes, maintenance.txt lines, and the
// store's saving, ending, dropping of deleted servers and damaged files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "monitor/MaintenanceStore.h"
#include "monitor/MaintenanceWindow.h"
#include "monitor/ZoneTime.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// Unix time of a UTC date and time.
int64_t Utc(int year, int month, int day, int hour, int minute)
{
    // With the zone UTC, local time and the instant are the same, so this is a plain UTC
    // conversion; the time of day goes in as minutes since midnight. EXPECT is used because
    // gtest's ASSERT cannot appear in a function that returns a value.
    int64_t instant = 0;
    EXPECT_TRUE(LocalTimeToInstant("UTC", year, month, day, hour * 60 + minute, instant));
    return instant;
}

MaintenanceWindow Weekly(unsigned days, int minuteOfDay, int minutes, const char* zone)
{
    MaintenanceWindow window;
    window.id = 1;
    window.days = days;
    window.minuteOfDay = minuteOfDay;
    window.minutes = minutes;
    window.zone = zone;
    return window;
}

// Day bits start at Monday, bit 0: the line test below writes 1 | 1<<2 | SUNDAY as mon,wed,sun.
constexpr unsigned SATURDAY = 1u << 5;
constexpr unsigned SUNDAY = 1u << 6;

TEST(MaintenanceWindow, WeeklyWindowsInParisStartAndEndAtTheRightInstantsAcrossBothChanges)
{
    // Paris in 2026: clocks go from 02:00 to 03:00 on 29 March (01:00 UTC)
    // and from 03:00 back to 02:00 on 25 October (01:00 UTC).
    struct Case {
        const char* what;
        unsigned days;
        int minuteOfDay;
        int minutes;
        int64_t asked;  // the first span that begins at or after this
        int64_t start;
        int64_t end;
    };
    // Paris is UTC+1 in winter and UTC+2 in summer, so Sunday 02:30 becomes 01:30 UTC in March and
    // 00:30 UTC in April. On 29 March 02:30 does not exist: the window starts at 03:00 local
    // (01:00 UTC) and still lasts 60 elapsed minutes. Saturday 23:00 with 240 minutes runs from
    // 22:00 UTC to 02:00 UTC, which is 04:00 on the wall clock after the gap. In October it runs
    // from 21:00 UTC to 01:00 UTC, which is the second 02:00.
    const Case cases[] = {
        {"winter Sunday", SUNDAY, 2 * 60 + 30, 60, Utc(2026, 3, 21, 0, 0), Utc(2026, 3, 22, 1, 30), Utc(2026, 3, 22, 2, 30)},
        {"02:30 falls in the gap: starts at its end", SUNDAY, 2 * 60 + 30, 60, Utc(2026, 3, 28, 0, 0),
         Utc(2026, 3, 29, 1, 0), Utc(2026, 3, 29, 2, 0)},
        {"02:00 is the gap's first minute", SUNDAY, 2 * 60, 30, Utc(2026, 3, 28, 0, 0), Utc(2026, 3, 29, 1, 0),
         Utc(2026, 3, 29, 1, 30)},
        {"across the gap: minutes are elapsed time", SATURDAY, 23 * 60, 240, Utc(2026, 3, 27, 0, 0),
         Utc(2026, 3, 28, 22, 0), Utc(2026, 3, 29, 2, 0)},
        {"summer Sunday", SUNDAY, 2 * 60 + 30, 60, Utc(2026, 4, 4, 0, 0), Utc(2026, 4, 5, 0, 30), Utc(2026, 4, 5, 1, 30)},
        {"02:30 happens twice: the first one", SUNDAY, 2 * 60 + 30, 60, Utc(2026, 10, 24, 0, 0),
         Utc(2026, 10, 25, 0, 30), Utc(2026, 10, 25, 1, 30)},
        {"across the repeat: minutes are elapsed time", SATURDAY, 23 * 60, 240, Utc(2026, 10, 23, 0, 0),
         Utc(2026, 10, 24, 21, 0), Utc(2026, 10, 25, 1, 0)},
        {"winter again", SUNDAY, 2 * 60 + 30, 60, Utc(2026, 10, 26, 0, 0), Utc(2026, 11, 1, 1, 30), Utc(2026, 11, 1, 2, 30)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const MaintenanceWindow window = Weekly(each.days, each.minuteOfDay, each.minutes, "Europe/Paris");
        // CheckWindow returns an empty string for a sound window and a message otherwise; the
        // refusal test below relies on the same convention.
        ASSERT_EQ(CheckWindow(window), "");
        const std::optional<TimeSpan> next = NextWindowSpan(window, each.asked);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->start, each.start);
        EXPECT_EQ(next->end, each.end);
        // Held from its first second to its last, not a second around it.
        EXPECT_TRUE(WindowSpanAt(window, each.start).has_value());
        EXPECT_TRUE(WindowSpanAt(window, each.end - 1).has_value());
        EXPECT_FALSE(WindowSpanAt(window, each.start - 1).has_value());
        EXPECT_FALSE(WindowSpanAt(window, each.end).has_value());
    }
}

TEST(MaintenanceWindow, AnUnknownZoneAndUnsoundFieldsAreRefused)
{
    // Each call breaks one rule: a zone that is not known, an empty zone, a start at minute 1440
    // (the day's minutes run from 0 to 1439), a length of zero, and a length one over
    // MAX_WEEKLY_MINUTES.
    EXPECT_NE(CheckWindow(Weekly(SUNDAY, 60, 30, "Europe/Atlantis")), "");
    EXPECT_NE(CheckWindow(Weekly(SUNDAY, 60, 30, "")), "");
    EXPECT_NE(CheckWindow(Weekly(SUNDAY, 24 * 60, 30, "UTC")), "");
    EXPECT_NE(CheckWindow(Weekly(SUNDAY, 60, 0, "UTC")), "");
    EXPECT_NE(CheckWindow(Weekly(SUNDAY, 60, MAX_WEEKLY_MINUTES + 1, "UTC")), "");
    // A one-off window is given by start and end. End equal to start is empty and refused, and end
    // one past start is the smallest span accepted.
    MaintenanceWindow once;
    once.start = 100;
    once.end = 100;
    EXPECT_NE(CheckWindow(once), "");
    once.end = 101;
    EXPECT_EQ(CheckWindow(once), "");
    // The reason's limit is counted in bytes, and one byte over it is refused.
    once.reason = std::string(MAX_REASON_BYTES + 1, 'x');
    EXPECT_NE(CheckWindow(once), "");
}

TEST(MaintenanceWindow, LinesAreReadBackAsWritten)
{
    // The line is tab-separated: id, start, end, days, HH:MM, minutes, zone, servers, reason. A
    // weekly window writes 0 for start and end, an IPv6 host is put in brackets before its port,
    // and the reason is percent-encoded (space %20, comma %2C, percent %25). Reading the line back
    // and writing it again gives the same text.
    MaintenanceWindow weekly = Weekly(1u | (1u << 2) | SUNDAY, 2 * 60 + 5, 90, "America/New_York");
    weekly.id = 7;
    weekly.servers = {{"alpha", 80}, {"::1", 8080}};
    weekly.reason = "Kernel upgrade, 100% done";
    const std::string line = WindowLine(weekly);
    EXPECT_EQ(line, "7\t0\t0\tmon,wed,sun\t02:05\t90\tAmerica/New_York\talpha:80,[::1]:8080\tKernel%20upgrade%2C%20100%25%20done");
    MaintenanceWindow read;
    ASSERT_TRUE(ParseWindowLine(line, read));
    EXPECT_EQ(WindowLine(read), line);

    // One-off lines leave days, time and zone empty and give 0 minutes.
    const char* const bad[] = {
        "0\t100\t200\t\t\t0\t\t\t",                 // id 0
        "1\t200\t100\t\t\t0\t\t\t",                 // ends before it starts
        "1\t0\t0\tmon\t25:00\t60\tUTC\t\t",        // no such time
        "1\t0\t0\tmon\t02:00\t60\tMars/Olympus\t\t",  // no such zone
        "1\t0\t0\tfunday\t02:00\t60\tUTC\t\t",     // no such day
        "1\t100\t200\t\t\t0\t\talpha\t",            // a server without a port
        "1\t100\t200\t\t\t0\t\t\t\textra",          // a field too many
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        MaintenanceWindow window;
        EXPECT_FALSE(ParseWindowLine(line, window));
    }
}

// Fixture members are built in the constructor, before SetUp sets FARVIEW_DATA_DIR, so m_store
// exists before the variable does. The tests still see files under the temporary folder, which
// shows the store reads its file after it is constructed.
class MaintenanceStoreTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1); }

    Kelm::Test::TempDir m_data;
    std::set<std::pair<std::string, int>> m_listed = {{"alpha", 80}, {"beta", 81}};
    // The callback tells the store whether a server is still listed. The tests erase from m_listed
    // to delete a server.
    MaintenanceStore m_store{[this](const std::string& name, int port) { return m_listed.count({name, port}) > 0; }};
};

TEST_F(MaintenanceStoreTest, SavesEndsAndDropsDeletedServersAtTheNextSave)
{
    MaintenanceWindow once;
    once.start = 1000;
    once.end = 5000;
    once.servers = {{"alpha", 80}, {"beta", 81}};
    once.reason = "Disk swap";
    // Add gives ids in order, 1 and then 2, and writes each id back into its argument.
    ASSERT_EQ(m_store.Add(once), MaintenanceStore::SAVED);
    EXPECT_EQ(once.id, 1);
    MaintenanceWindow onlyBeta = once;
    onlyBeta.servers = {{"beta", 81}};
    ASSERT_EQ(m_store.Add(onlyBeta), MaintenanceStore::SAVED);
    EXPECT_EQ(onlyBeta.id, 2);

    // "ALPHA" still matches, so host names are compared without regard to case. The span is held
    // at its start, 1000, but not at its end, 5000.
    EXPECT_TRUE(m_store.SpanAt("ALPHA", 80, 1000).has_value());
    EXPECT_FALSE(m_store.SpanAt("alpha", 80, 5000).has_value());
    EXPECT_FALSE(m_store.SpanAt("gamma", 80, 2000).has_value());

    ASSERT_EQ(m_store.End(1, 3000), MaintenanceStore::SAVED);
    EXPECT_FALSE(m_store.SpanAt("alpha", 80, 3000).has_value());
    EXPECT_EQ(m_store.End(9, 3000), MaintenanceStore::NOT_FOUND);

    // beta is deleted from the server list: the next save leaves it out of
    // every window, and the window that named only beta goes.
    m_listed.erase({"beta", 81});
    // Dropping a deleted server happens only when the store saves. A Remove of an unknown id
    // reports NOT_FOUND, and the file is checked only after the Add that follows.
    ASSERT_EQ(m_store.Remove(99), MaintenanceStore::NOT_FOUND);
    MaintenanceWindow all;
    all.start = 1;
    all.end = 2;
    ASSERT_EQ(m_store.Add(all), MaintenanceStore::SAVED);
    // Window 1 ends at 3000 and keeps only alpha, and window 2, which named only beta, is gone.
    // The new window gets id 3 because id 2 was taken when it was added.
    EXPECT_EQ(Kelm::Test::ReadFile(MaintenanceStore::Path()),
              "// maintenance.txt\n// File version follows on next line.\n11\n\n"
              "1\t1000\t3000\t\t\t0\t\talpha:80\tDisk%20swap\n"
              "3\t1\t2\t\t\t0\t\t\t\n");

    MaintenanceStore reread;
    EXPECT_EQ(reread.GetWindows().size(), 2u);
    ASSERT_EQ(reread.Remove(1), MaintenanceStore::SAVED);
    EXPECT_EQ(reread.GetWindows().size(), 1u);
}

TEST_F(MaintenanceStoreTest, SpansOfSeveralWindowsAreMergedInsideTheRange)
{
    MaintenanceWindow first;
    first.start = 100;
    first.end = 300;
    MaintenanceWindow second;
    second.start = 250;
    second.end = 400;
    second.servers = {{"alpha", 80}};
    MaintenanceWindow third;
    third.start = 600;
    third.end = 700;
    ASSERT_EQ(m_store.Add(first), MaintenanceStore::SAVED);
    ASSERT_EQ(m_store.Add(second), MaintenanceStore::SAVED);
    ASSERT_EQ(m_store.Add(third), MaintenanceStore::SAVED);
    // A window with no servers covers every server. For alpha, 100–300 and 250–400 merge into
    // 100–400, and clipping to the range start 200 gives 200–400; 600–700 is cut at 650. Beta gets
    // only the first and third windows: 200–300 and 600–650.
    const std::vector<TimeSpan> spans = m_store.Spans("alpha", 80, 200, 650);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 200);
    EXPECT_EQ(spans[0].end, 400);
    EXPECT_EQ(spans[1].start, 600);
    EXPECT_EQ(spans[1].end, 650);
    EXPECT_EQ(m_store.Spans("beta", 81, 200, 650).size(), 2u);
    EXPECT_EQ(m_store.Spans("beta", 81, 200, 650)[0].end, 300);
}

TEST_F(MaintenanceStoreTest, ADamagedFileKeepsWhatItCouldReadAndIsCopiedAside)
{
    const std::string damaged =
        "// maintenance.txt\n// File version follows on next line.\n11\n\n"
        "1\t1000\t3000\t\t\t0\t\talpha:80\tDisk%20swap\n"
        "2\tgarbage\n"
        "3\t1000\t30";
    m_data.Write("maintenance.txt", damaged);
    const std::string log = Kelm::Test::CaptureLog([&] { EXPECT_EQ(m_store.GetWindows().size(), 1u); });
    EXPECT_NE(log.find("Line 6 of maintenance.txt could not be read"), std::string::npos) << log;
    EXPECT_NE(log.find("kept as " + MaintenanceStore::Path() + ".damaged-"), std::string::npos) << log;
    bool copied = false;
    // The suffix after "damaged-" is not known ahead, so the folder is scanned for the prefix;
    // rfind from position 0 works as a starts-with test.
    for (const auto& entry : std::filesystem::directory_iterator(m_data.Path())) {
        const std::string name = entry.path().filename();
        if (name.rfind("maintenance.txt.damaged-", 0) == 0) {
            EXPECT_EQ(m_data.Read(name), damaged);
            copied = true;
        }
    }
    EXPECT_TRUE(copied);
}

}  // namespace
}  // namespace Kelm
