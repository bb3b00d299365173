// The timing file beside the sample file: the record bytes, batches written
// with the samples, and the matching of samples to timings by grid time
// over damaged, short and gappy files, which never gives a sample the
// timings of another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "foundation/Locations.h"
#include "monitor/ServerData.h"
#include "monitor/TimingStore.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::ReadFile;
using Kelm::Test::TempDir;
using Kelm::Test::WriteFile;

constexpr uint32_t START = 1800000000;
constexpr uint32_t STEP = 120;

uint32_t TimeOf(int index)
{
    return START + STEP * static_cast<uint32_t>(index);
}

// Timings that differ for every grid time, and from each other: a field
// written or read in another's place shows.
PollTimings TimingsFor(uint32_t time)
{
    PollTimings timings;
    timings.m_resolveUs = time % 1000;
    timings.m_connectUs = time % 1000 + 1;
    timings.m_tlsUs = time % 1000 + 7;
    timings.m_firstByteUs = time % 100000 + 2;
    timings.m_totalUs = time % 100000 + 3;
    return timings;
}

PollSample SampleAt(uint32_t time)
{
    PollSample sample;
    sample.m_time = Time(time);
    sample.m_status = PollSample::KELM_GOOD;
    return sample;
}

std::string Le(uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
}

std::string SampleBytes(uint32_t time)
{
    return Le(time) + Le(0) + Le(0) + Le(0);
}

std::string TimingBytes(uint32_t time)
{
    const PollTimings t = TimingsFor(time);
    return Le(time) + Le(static_cast<uint32_t>(t.m_resolveUs)) + Le(static_cast<uint32_t>(t.m_connectUs)) +
           Le(static_cast<uint32_t>(t.m_tlsUs)) + Le(static_cast<uint32_t>(t.m_firstByteUs)) + Le(static_cast<uint32_t>(t.m_totalUs));
}

std::string Describe(const PollTimings& t)
{
    return std::to_string(t.m_resolveUs) + "/" + std::to_string(t.m_connectUs) + "/" + std::to_string(t.m_tlsUs) +
           "/" + std::to_string(t.m_firstByteUs) + "/" + std::to_string(t.m_totalUs);
}

class TimingStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        ASSERT_EQ(GetDataFolder(), m_data.Path());
    }

    TempDir m_data;
};

TEST_F(TimingStoreTest, RecordsAreLittleEndianBesideTheSamples)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 443));
    EXPECT_EQ(store->GetTimingPath(), m_data.Path() + "v1.0-alpha-443.timing");

    PollTimings timings;
    timings.m_resolveUs = 0x01020304;
    timings.m_connectUs = 0;
    timings.m_totalUs = 5000000000;  // longer than a record holds: kept as the longest
    store->AddSample(SampleAt(0x12345678), timings);
    for (int i = 1; i < 10; ++i) store->AddSample(SampleAt(0x12345678 + 120 * i), TimingsFor(TimeOf(i)));
    EXPECT_FALSE(Kelm::Test::FileExists(store->GetTimingPath()));
    // A poll that measured nothing leaves no record.
    store->AddSample(SampleAt(0x12345678 + 1200), PollTimings());

    const std::string bytes = ReadFile(store->GetTimingPath());
    ASSERT_EQ(bytes.size(), 10 * TIMING_RECORD_SIZE);
    EXPECT_EQ(bytes.substr(0, 24), std::string("\x78\x56\x34\x12"
                                               "\x04\x03\x02\x01"
                                               "\x00\x00\x00\x00"
                                               "\xFF\xFF\xFF\xFF"
                                               "\xFF\xFF\xFF\xFF"
                                               "\xFE\xFF\xFF\xFF",
                                               24));
    // The sample file is the same as ever: 11 records of 16 bytes.
    EXPECT_EQ(ReadFile(store->GetPath()).size(), 176u);
}

// Every row sets up the files and the store's own polls; then every sample
// must carry exactly the timings of its own grid time, or none.
TEST_F(TimingStoreTest, EachSampleGetsItsOwnTimingOrNone)
{
    struct Case {
        const char* name;
        std::string sampleFile;
        std::string timingFile;
        int addedFrom;  // the store then polls samples addedFrom..addedTo-1 with timings
        int addedTo;
        std::function<bool(int)> hasTiming;  // of sample i, over every sample stored
        int expectedSamples;
    };
    std::string eleven;
    std::string elevenTimings;
    std::string gappyTimings;
    for (int i = 0; i < 11; ++i) {
        eleven += SampleBytes(TimeOf(i));
        elevenTimings += TimingBytes(TimeOf(i));
        if (i != 5) gappyTimings += TimingBytes(TimeOf(i));
    }
    std::string twentyTwo = eleven;
    for (int i = 11; i < 22; ++i) twentyTwo += SampleBytes(TimeOf(i));
    const auto all = [](int) { return true; };

    const Case cases[] = {
        {"fresh store, 11 polls", "", "", 0, 11, all, 11},
        {"22 polls in two batches", "", "", 0, 22, all, 22},
        {"torn timing tail cut before the next batch", eleven, elevenTimings + std::string("\x01\x02\x03\x04\x05", 5),
         11, 22, all, 22},
        {"empty records at the timing file's end", eleven, elevenTimings + std::string(48, '\0'), 11, 22, all, 22},
        {"torn timing tail read as is", eleven, elevenTimings.substr(0, elevenTimings.size() - 7), 0, 0,
         [](int i) { return i < 10; }, 11},
        {"a timing record missing in the middle", eleven, gappyTimings, 11, 22, [](int i) { return i != 5; }, 22},
        {"sample file longer than its timing file", twentyTwo, elevenTimings, 22, 33,
         [](int i) { return i < 11 || i >= 22; }, 33},
        {"samples kept before timings were", eleven, "", 11, 22, [](int i) { return i >= 11; }, 22},
        {"timing file of other grid times", eleven, TimingBytes(TimeOf(40)) + TimingBytes(TimeOf(41)), 0, 0,
         [](int) { return false; }, 11},
    };
    int round = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string host = "host" + std::to_string(round++);
        if (!each.sampleFile.empty()) WriteFile(m_data.File("v1.0-" + host + "-80.dat"), each.sampleFile);
        if (!each.timingFile.empty()) WriteFile(m_data.File("v1.0-" + host + "-80.timing"), each.timingFile);
        {
            SharedPtr<ServerData> writer(new ServerData(host, 80));
            for (int i = each.addedFrom; i < each.addedTo; ++i) {
                writer->AddSample(SampleAt(TimeOf(i)), TimingsFor(TimeOf(i)));
            }
            EXPECT_TRUE(writer->Flush());
            // The writing store answers from memory ...
            std::vector<PollSample> samples;
            std::vector<PollTimings> timings;
            writer->GetTimedSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples, timings);
            ASSERT_EQ(samples.size(), timings.size());
            EXPECT_EQ(static_cast<int>(samples.size()), each.expectedSamples);
        }
        // ... and a new one, reading both files, the same.
        for (bool fresh : {false, true}) {
            SharedPtr<ServerData> store(new ServerData(host, 80));
            std::vector<PollSample> samples;
            std::vector<PollTimings> timings;
            const TimeRange range = fresh ? TimeRange(Time(0), Time(0xFFFFFFFFu))
                                          : TimeRange(Time(TimeOf(3)), Time(TimeOf(each.expectedSamples - 1)));
            store->GetTimedSamples(range, samples, timings);
            ASSERT_EQ(samples.size(), timings.size());
            const int first = fresh ? 0 : 3;
            ASSERT_EQ(static_cast<int>(samples.size()), fresh ? each.expectedSamples : each.expectedSamples - 4);
            for (size_t i = 0; i < samples.size(); ++i) {
                const int index = first + static_cast<int>(i);
                ASSERT_EQ(samples[i].m_time.GetSeconds(), TimeOf(index));
                const PollTimings expected = each.hasTiming(index) ? TimingsFor(TimeOf(index)) : PollTimings();
                EXPECT_EQ(Describe(timings[i]), Describe(expected)) << "sample " << index;
            }
        }
    }
}

TEST_F(TimingStoreTest, RepeatedGridTimesPairInOrder)
{
    // Two polls for one grid time (a replaced poll thread finishing late):
    // the first sample of that time gets the first record, the second the
    // second, also when the samples arrive out of order.
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    PollTimings slow = TimingsFor(TimeOf(1));
    slow.m_totalUs = 900000;
    store->AddSample(SampleAt(TimeOf(2)), TimingsFor(TimeOf(2)));
    store->AddSample(SampleAt(TimeOf(1)), TimingsFor(TimeOf(1)));
    store->AddSample(SampleAt(TimeOf(1)), slow);
    store->AddSample(SampleAt(TimeOf(3)), PollTimings());
    ASSERT_TRUE(store->Flush());

    for (bool reread : {false, true}) {
        SharedPtr<ServerData> reader = reread ? SharedPtr<ServerData>(new ServerData("alpha", 80)) : store;
        std::vector<PollSample> samples;
        std::vector<PollTimings> timings;
        reader->GetTimedSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples, timings);
        ASSERT_EQ(timings.size(), 4u);
        EXPECT_EQ(Describe(timings[0]), Describe(TimingsFor(TimeOf(2))));
        EXPECT_EQ(Describe(timings[1]), Describe(TimingsFor(TimeOf(1))));
        EXPECT_EQ(Describe(timings[2]), Describe(slow));
        EXPECT_EQ(Describe(timings[3]), Describe(PollTimings()));
    }
}

TEST_F(TimingStoreTest, PiecesOfARangeAddUpToTheRangeAndNeverSplitOneTime)
{
    // Forty grid times; the fifth and sixth polled three times each (with
    // different timings), and one without timings.
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    for (int index = 0; index < 40; ++index) {
        const int polls = index == 5 || index == 6 ? 3 : 1;
        for (int poll = 0; poll < polls; ++poll) {
            PollTimings timings = index == 9 ? PollTimings() : TimingsFor(TimeOf(index));
            if (timings.m_totalUs >= 0) timings.m_totalUs += poll;
            ASSERT_TRUE(store->AddSample(SampleAt(TimeOf(index)), timings));
        }
    }
    ASSERT_TRUE(store->Flush());

    for (bool reread : {false, true}) {
        SharedPtr<ServerData> reader = reread ? SharedPtr<ServerData>(new ServerData("alpha", 80)) : store;
        const TimeRange range(Time(TimeOf(2)), Time(TimeOf(37)));
        std::vector<PollSample> whole;
        std::vector<PollTimings> wholeTimings;
        reader->GetTimedSamples(range, whole, wholeTimings);
        ASSERT_EQ(whole.size(), 39u);
        for (size_t count : {size_t{1}, size_t{2}, size_t{4}, size_t{7}, size_t{512}}) {
            SCOPED_TRACE("pieces of " + std::to_string(count) + (reread ? ", read again" : ""));
            std::vector<PollSample> joined;
            std::vector<PollTimings> joinedTimings;
            Time from = range.GetStart();
            for (int pieces = 0; pieces < 100; ++pieces) {
                std::vector<PollSample> samples;
                std::vector<PollTimings> timings;
                ASSERT_TRUE(reader->GetTimedSamplesPiece(range, from, count, samples, timings));
                ASSERT_EQ(samples.size(), timings.size());
                if (samples.empty()) break;
                EXPECT_GE(samples.size(), std::min<size_t>(count, whole.size() - joined.size()));
                // A piece ends with every sample of its last second.
                EXPECT_TRUE(samples.size() <= count || samples.front().m_time == samples.back().m_time ||
                            samples[samples.size() - 2].m_time == samples.back().m_time);
                from = Time(samples.back().m_time.GetSeconds() + 1);
                joined.insert(joined.end(), samples.begin(), samples.end());
                joinedTimings.insert(joinedTimings.end(), timings.begin(), timings.end());
            }
            ASSERT_EQ(joined.size(), whole.size());
            for (size_t i = 0; i < whole.size(); ++i) {
                EXPECT_EQ(joined[i].m_time.GetSeconds(), whole[i].m_time.GetSeconds()) << i;
                EXPECT_EQ(Describe(joinedTimings[i]), Describe(wholeTimings[i])) << i;
            }
        }
    }

    // A store out of time order is not given in pieces.
    store->AddSample(SampleAt(TimeOf(1)), PollTimings());
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    EXPECT_FALSE(store->GetTimedSamplesPiece(TimeRange(Time(0), Time(0xFFFFFFFFu)), Time(0), 10, samples, timings));
    EXPECT_TRUE(samples.empty());
}

TEST_F(TimingStoreTest, UnwritableTimingFileKeepsTheSamplesGoing)
{
    // A folder where the timing file should be: its appends fail, the
    // samples are written all the same and the timings stay in memory.
    ASSERT_EQ(mkdir(m_data.File("v1.0-alpha-80.timing").c_str(), 0755), 0);
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(store->AddSample(SampleAt(TimeOf(i)), TimingsFor(TimeOf(i))));
    EXPECT_EQ(store->GetUnsavedCount(), 0);
    EXPECT_EQ(ReadFile(store->GetPath()).size(), 11 * 16u);
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    store->GetTimedSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples, timings);
    ASSERT_EQ(timings.size(), 11u);
    EXPECT_EQ(Describe(timings[10]), Describe(TimingsFor(TimeOf(10))));
}

}  // namespace
}  // namespace Kelm
