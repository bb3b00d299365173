// The end of a stored history read from the data file alone: the last
// sample before a time and when its run began, across block boundaries,
// past a torn tail and empty records, and within the look-back limit.
#include <gtest/gtest.h>

#include "monitor/SampleRecord.h"
#include "monitor/StoredRun.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// Base time of every generated record; the cases give their expected times as offsets from it.
constexpr uint32_t T0 = 1797045120;

// Builds a sample file in memory: record k holds statuses[k] at T0 + k * 120, encoded into its own
// SAMPLE_RECORD_SIZE slot of a zero-filled string.
std::string Records(const std::vector<int>& statuses)
{
    std::string bytes(statuses.size() * SAMPLE_RECORD_SIZE, '\0');
    for (size_t k = 0; k < statuses.size(); ++k) {
        PollSample sample;
        sample.m_time = Time(T0 + static_cast<uint32_t>(k) * 120);
        sample.m_status = statuses[k];
        EncodeSample(sample, reinterpret_cast<unsigned char*>(&bytes[k * SAMPLE_RECORD_SIZE]));
    }
    return bytes;
}

// Good for the first `good` polls, then down, so the down run begins at index good.
std::vector<int> GoodThenDown(size_t good, size_t down)
{
    std::vector<int> statuses(good, PollSample::KELM_GOOD);
    statuses.insert(statuses.end(), down, PollSample::KELM_SERVER_DOWN);
    return statuses;
}

TEST(StoredRun, LastSampleAndTheStartOfItsRun)
{
    // For GoodThenDown(5, 3) the down run covers records 5 to 7: the last sample is at T0 + 840
    // and its run began at T0 + 600. With before at T0 + 720, record 6 is not counted, so only
    // times strictly before it count. With 9000 down records, only MAX_RUN_RECORDS records are
    // looked at, so the run starts at index 9001 - MAX_RUN_RECORDS.
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t before;
        bool found;
        int status;
        uint32_t last;
        uint32_t runStart;
    } cases[] = {
        {"a short history", Records(GoodThenDown(5, 3)), 0xFFFFFFFFu, true, 2, T0 + 7 * 120, T0 + 5 * 120},
        {"only what lies before the time counts", Records(GoodThenDown(5, 3)), T0 + 6 * 120, true, 2, T0 + 5 * 120,
         T0 + 5 * 120},
        {"before the first sample: nothing", Records(GoodThenDown(5, 3)), T0, false, 0, 0, 0},
        {"a run across blocks", Records(GoodThenDown(100, 3000)), 0xFFFFFFFFu, true, 2, T0 + 3099 * 120,
         T0 + 100 * 120},
        {"a torn tail and empty records are passed over", Records(GoodThenDown(2, 2)) + std::string(32, '\0') + "abc",
         0xFFFFFFFFu, true, 2, T0 + 3 * 120, T0 + 2 * 120},
        {"a run longer than the look-back starts at its earliest record looked at", Records(GoodThenDown(1, 9000)),
         0xFFFFFFFFu, true, 2, T0 + 9000 * 120, T0 + (9001 - static_cast<uint32_t>(MAX_RUN_RECORDS)) * 120},
        {"an empty file", "", 0xFFFFFFFFu, false, 0, 0, 0},
    };
    // Each case gets its own folder, so no file carries over from one case to the next.
    for (const Case& c : cases) {
        Kelm::Test::TempDir folder;
        folder.Write("v1.0-alpha-80.dat", c.bytes);
        PollSample last;
        Time runStart(0);
        EXPECT_EQ(ReadStoredRun(folder.File("v1.0-alpha-80.dat"), Time(c.before), last, runStart), c.found) << c.what;
        // When no run is found, the outputs are not compared.
        if (!c.found) continue;
        EXPECT_EQ(last.m_status, c.status) << c.what;
        EXPECT_EQ(last.m_time.GetSeconds(), c.last) << c.what;
        EXPECT_EQ(runStart.GetSeconds(), c.runStart) << c.what;
    }
    PollSample last;
    Time runStart(0);
    // A file that cannot be opened gives false.
    EXPECT_FALSE(ReadStoredRun("/no/such/file.dat", Time(0xFFFFFFFFu), last, runStart));
}

// A history as (seconds after T0, status, fault).
struct Poll {
    // Seconds after T0, so gaps between polls can be laid out freely.
    uint32_t at;
    int status;
    // Stored in m_routerAddress; the run rule compares it along with the status.
    uint32_t fault;
};

// Like Records, but with each poll's own time and fault, so gaps and fault changes can be built.
std::string History(const std::vector<Poll>& polls)
{
    std::string bytes(polls.size() * SAMPLE_RECORD_SIZE, '\0');
    for (size_t k = 0; k < polls.size(); ++k) {
        PollSample sample;
        sample.m_time = Time(T0 + polls[k].at);
        sample.m_status = polls[k].status;
        sample.m_routerAddress = polls[k].fault;
        EncodeSample(sample, reinterpret_cast<unsigned char*>(&bytes[k * SAMPLE_RECORD_SIZE]));
    }
    return bytes;
}

// Polls every 120 s over [from, to) with one status and fault.
std::vector<Poll> Every(uint32_t from, uint32_t to, int status, uint32_t fault = 0)
{
    std::vector<Poll> polls;
    // Half-open range: Every(0, 3600) gives 30 polls, at 0 to 3480.
    for (uint32_t at = from; at < to; at += 120) polls.push_back({at, status, fault});
    return polls;
}

// Joins two histories in order; a is taken by value, so the caller's vector is unchanged.
std::vector<Poll> operator+(std::vector<Poll> a, const std::vector<Poll>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The run a server's time in its state is read from at start: same status
// and fault, polls no further apart than 1.5 intervals, 31 days at most.
TEST(StoredRun, TheStateRunEndsAtAChangeAGapOrThirtyOneDays)
{
    const int DOWN = PollSample::KELM_SERVER_DOWN;
    const int FAULT = PollSample::KELM_ANSWER_FAULT;
    const int ROUTER = PollSample::KELM_BAD_ROUTER;
    const uint32_t DAY = 86400;
    // In the one-and-a-half case, the first part ends at 3480 and the second begins at 3660. That
    // is 180 s, exactly 1.5 * 120 and not more, so the run reaches back to 0. In the 31-day case,
    // the last poll is at 40 days less 120 s, and the run starts 31 days before it.
    struct Case {
        const char* what;
        std::vector<Poll> polls;
        uint32_t runStart;  // after T0
    } cases[] = {
        {"down for an hour after good", Every(0, 3600, 0) + Every(3600, 7200, DOWN), 3600},
        {"a gap of three intervals starts the run after it",
         Every(0, 3600, DOWN) + Every(3600 + 360, 7200, DOWN), 3600 + 360},
        {"a gap of one and a half intervals does not", Every(0, 3600, DOWN) + Every(3600 + 60, 7200, DOWN), 0},
        {"another answer fault is another run", Every(0, 3600, FAULT, 503) + Every(3600, 7200, FAULT, 500), 3600},
        {"another router is another run", Every(0, 3600, ROUTER, 1) + Every(3600, 7200, ROUTER, 2), 3600},
        {"the same fault throughout", Every(0, 7200, FAULT, 503), 0},
        {"at most 31 days back", Every(0, 40 * DAY, 0), 40 * DAY - 120 - 31 * DAY},
    };
    for (const Case& c : cases) {
        Kelm::Test::TempDir folder;
        folder.Write("v1.0-alpha-80.dat", History(c.polls));
        PollSample last;
        Time runStart(0);
        // 120 is the poll interval the gap limit is taken from: 1.5 * 120 = 180 s.
        ASSERT_TRUE(ReadStateRun(folder.File("v1.0-alpha-80.dat"), 120, last, runStart)) << c.what;
        // The last sample is always the history's final poll; only the run start differs between
        // cases.
        EXPECT_EQ(last.m_time.GetSeconds(), T0 + c.polls.back().at) << c.what;
        EXPECT_EQ(last.m_status, c.polls.back().status) << c.what;
        EXPECT_EQ(runStart.GetSeconds(), T0 + c.runStart) << c.what;
    }
    PollSample last;
    Time runStart(0);
    // A missing file gives false here too.
    EXPECT_FALSE(ReadStateRun("/no/such/file.dat", 120, last, runStart));
}

}  // namespace
}  // namespace Kelm
