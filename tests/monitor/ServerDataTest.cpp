// The sample store against real files in a temporary data folder: batches of
// 11, the record bytes, reading torn and damaged files, the merge of file and
// pending samples, the half-open range, files that cannot be written, and
// readers running while samples arrive. Also the status texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "foundation/Locations.h"
#include "monitor/PollSample.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::CaptureLog;
using Kelm::Test::ReadFile;
using Kelm::Test::TempDir;
using Kelm::Test::WriteFile;

// Defaults to a good poll with no connect seconds and no router, so most tests only give a time.
PollSample MakeSample(uint32_t time, int status = PollSample::KELM_GOOD, int connectSeconds = 0, uint32_t router = 0)
{
    PollSample sample;
    sample.m_time = Time(time);
    sample.m_status = status;
    sample.m_connectSeconds = connectSeconds;
    sample.m_routerAddress = router;
    return sample;
}

// All four fields of every sample go into one string. A failed comparison then shows exactly which
// sample and which field differ.
std::string Describe(const std::vector<PollSample>& samples)
{
    std::string text;
    for (const PollSample& each : samples) {
        text += '(';
        text += std::to_string(each.m_time.GetSeconds()) + "," + std::to_string(each.m_status) + "," +
                std::to_string(each.m_connectSeconds) + "," + std::to_string(each.m_routerAddress) + ")";
    }
    return text;
}

std::vector<uint32_t> TimesOf(const std::vector<PollSample>& samples)
{
    std::vector<uint32_t> times;
    for (const PollSample& each : samples) times.push_back(each.m_time.GetSeconds());
    return times;
}

// The record of a sample, byte by byte, as the file format lays it out.
std::string Record(uint32_t time, int status = 0, int connect = 0, uint32_t router = 0)
{
    std::string bytes;
    // Each of the four values is written low byte first, making 16 bytes per record. Status and
    // connect are cast to uint32_t, so -1 becomes four 0xFF bytes.
    for (uint32_t value : {time, static_cast<uint32_t>(status), static_cast<uint32_t>(connect), router}) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

std::vector<PollSample> All(ServerData& store)
{
    std::vector<PollSample> out;
    // The range is half-open, so it takes every sample up to but not including time 0xFFFFFFFF.
    store.GetSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), out);
    return out;
}

off_t SizeOf(const std::string& path)
{
    struct stat info;
    // Returns -1 when stat fails, for example when the file does not exist.
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class ServerDataTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        // The data folder is settled once per process: each test runs alone.
        ASSERT_EQ(GetDataFolder(), m_data.Path());
    }

    TempDir m_data;
};

TEST_F(ServerDataTest, PathIsVersionNameAndPort)
{
    // The path is the data folder, "v1.0-", the host, "-", the port and ".dat". Hyphens and dots
    // inside the host name are kept as they are.
    EXPECT_EQ(ServerData("alpha", 80).GetPath(), m_data.Path() + "v1.0-alpha-80.dat");
    EXPECT_EQ(ServerData("my-host.example.com", 8080).GetPath(), m_data.Path() + "v1.0-my-host.example.com-8080.dat");
}

TEST_F(ServerDataTest, EleventhSampleWritesTheBatch)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    const std::string path = store->GetPath();
    std::string log = CaptureLog([&] {
        // Ten samples stay in memory only: nothing is logged and no file is created.
        for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(store->AddSample(MakeSample(1200 + 120 * i)));
    });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(Kelm::Test::FileExists(path));

    // The eleventh sample writes all eleven at once: 11 × 16 = 176 bytes.
    log = CaptureLog([&] { EXPECT_TRUE(store->AddSample(MakeSample(1200 + 120 * 10))); });
    EXPECT_EQ(log, "WRITING samples to disk for alpha\n");
    EXPECT_EQ(SizeOf(path), 176);

    // The pending count started again: ten more wait, the eleventh writes.
    for (uint32_t i = 11; i < 21; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    EXPECT_EQ(SizeOf(path), 176);
    store->AddSample(MakeSample(1200 + 120 * 21));
    // Two batches make 22 records, or 352 bytes.
    EXPECT_EQ(SizeOf(path), 352);
    for (uint32_t i = 0; i < 22; ++i) {
        // Each record sits at offset 16 × i, in the order the samples were added.
        EXPECT_EQ(ReadFile(path).substr(16 * i, 16), Record(1200 + 120 * i)) << i;
    }
}

TEST_F(ServerDataTest, RecordBytesAreLittleEndian)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    store->AddSample(MakeSample(0x12345678, PollSample::KELM_SERVER_DOWN, 75, 0));
    store->AddSample(MakeSample(0x12345678 + 120, PollSample::KELM_BAD_ROUTER, 3, 0xC0A80101));  // 192.168.1.1
    store->AddSample(MakeSample(0x12345678 + 240, -2, -1, 0));
    for (int i = 0; i < 8; ++i) store->AddSample(MakeSample(0x12345678 + 360 + 120 * i));

    const std::string bytes = ReadFile(store->GetPath());
    ASSERT_EQ(bytes.size(), 176u);
    // The first record holds, low byte first: the time, the status code of a server that is down,
    // 75 connect seconds and a router of zero.
    EXPECT_EQ(bytes.substr(0, 16), std::string("\x78\x56\x34\x12"
                                               "\x02\x00\x00\x00"
                                               "\x4B\x00\x00\x00"
                                               "\x00\x00\x00\x00",
                                               16));
    // Bytes 28 to 31 are the router field of the second record: its record offset 16 plus 12.
    EXPECT_EQ(bytes.substr(28, 4), std::string("\x01\x01\xA8\xC0", 4));
    // Bytes 36 to 43 are the status and connect fields of the third record (offset 32 plus 4).
    // They hold -2 and -1 in two's complement, so the bytes are all 0xFF except the low byte of
    // -2.
    EXPECT_EQ(bytes.substr(36, 8), std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
}

TEST_F(ServerDataTest, EachQueryReadsTheFileAndIgnoresTornRecords)
{
    struct Case {
        std::string content;
        std::vector<uint32_t> expected;
    };
    // The cases cover two whole records; the same with six stray bytes after them, which are
    // ignored; a record of sixteen zero bytes between them, which is skipped; fifteen bytes, less
    // than one record, which give nothing; and an empty file.
    const Case cases[] = {
        {Record(1200, 2, 75) + Record(1320, 7, 4, 0x0A000001), {1200, 1320}},                                    // 40 bytes
        {Record(1200, 2, 75) + Record(1320, 7, 4, 0x0A000001) + std::string("\x01\x02\x03\x04\x05\x06", 6), {1200, 1320}},
        {Record(1200, 2, 75) + std::string(16, '\0') + Record(1320, 7, 4, 0x0A000001), {1200, 1320}},  // a zero record
        {std::string(15, '\x7F'), {}},
        {"", {}},
    };
    int round = 0;
    for (const Case& each : cases) {
        const std::string name = "host" + std::to_string(round++);
        WriteFile(m_data.File("v1.0-" + name + "-80.dat"), each.content);
        SharedPtr<ServerData> store(new ServerData(name, 80));
        std::vector<PollSample> samples = All(*store);
        EXPECT_EQ(TimesOf(samples), each.expected) << name;
        // Only the cases that keep two records check the fields of those records.
        if (each.expected.size() == 2) {
            EXPECT_EQ(samples[0].m_status, 2);
            EXPECT_EQ(samples[0].m_connectSeconds, 75);
            EXPECT_EQ(samples[1].m_routerAddress, 0x0A000001u);
        }

        // Nothing of the file is kept in memory: what is in it now is what
        // the next query gives.
        WriteFile(store->GetPath(), Record(5000) + Record(5120));
        EXPECT_EQ(TimesOf(All(*store)), (std::vector<uint32_t>{5000, 5120})) << name;
        // The same size, out of order: walked, the first late sample ends the run.
        WriteFile(store->GetPath(), Record(6000) + Record(5000));
        std::vector<PollSample> walked;
        // The walk meets 6000 first, which is at or after the end of 5500, so it stops before ever
        // reaching 5000.
        store->GetSamples(TimeRange(Time(5000), Time(5500)), walked);
        EXPECT_EQ(TimesOf(walked), std::vector<uint32_t>()) << name;
        // The whole range returns the records in file order, with no sorting.
        EXPECT_EQ(TimesOf(All(*store)), (std::vector<uint32_t>{6000, 5000})) << name;
    }
}

TEST_F(ServerDataTest, MissingFileHoldsNothingAndIsLoggedAsAQuery)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    std::vector<PollSample> out;
    std::string log = CaptureLog([&] { store->GetSamples(TimeRange(Time(0), Time(100)), out); });
    // A query logs the range it was asked for even when no file exists, and finds nothing.
    EXPECT_EQ(log, "SERVER DATA: Data requested for " + TimeRange(Time(0), Time(100)).GetText() + "\n");
    EXPECT_TRUE(out.empty());

    // Twelve samples give eleven written and one pending, and the query sees both.
    for (uint32_t i = 0; i < 12; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    EXPECT_EQ(All(*store).size(), 12u);
}

// What a store holds in memory stays the same however long its history:
// only what is not yet written.
TEST_F(ServerDataTest, MemoryHoldsOnlyWhatIsPending)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    PollTimings timings;
    timings.m_totalUs = 1500;
    // Every eleventh sample writes a batch, so no more than ten are ever unsaved. Timing memory
    // stays within two batches of TimingRecord.
    for (uint32_t i = 0; i < 5000; ++i) store->AddSample(MakeSample(1200 + 120 * i), timings);
    EXPECT_LE(store->GetUnsavedCount(), 10);
    EXPECT_LE(store->GetTimingMemoryBytes(), 11 * sizeof(TimingRecord) * 2);
    std::vector<PollSample> samples;
    std::vector<PollTimings> found;
    // The timings of all 5000 samples are read back, including ones written long before. This
    // shows the timings are kept on disk along with the samples.
    store->GetTimedSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples, found);
    ASSERT_EQ(samples.size(), 5000u);
    EXPECT_EQ(found[4321].m_totalUs, 1500);
    EXPECT_LE(store->GetTimingMemoryBytes(), 11 * sizeof(TimingRecord) * 2) << "a query keeps nothing";
}

TEST_F(ServerDataTest, QueriesMergeFileAndPending)
{
    // History from an earlier run, then 11 written and 4 pending by this one.
    WriteFile(m_data.File("v1.0-alpha-80.dat"), Record(600) + Record(720));
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    for (uint32_t i = 0; i < 15; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    // The two history records plus one batch of eleven make 13 records; four samples are still
    // pending.
    EXPECT_EQ(SizeOf(store->GetPath()), 16 * 13);

    std::vector<uint32_t> expected = {600, 720};
    for (uint32_t i = 0; i < 15; ++i) expected.push_back(1200 + 120 * i);
    EXPECT_EQ(TimesOf(All(*store)), expected);

    // Later samples follow; nothing appears twice.
    for (uint32_t i = 15; i < 20; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    for (uint32_t i = 15; i < 20; ++i) expected.push_back(1200 + 120 * i);
    EXPECT_EQ(TimesOf(All(*store)), expected);
    // A fresh store reads back what is in the file: the history and one batch.
    EXPECT_EQ(TimesOf(All(*SharedPtr<ServerData>(new ServerData("alpha", 80)))),
              std::vector<uint32_t>(expected.begin(), expected.begin() + 13));
}

// The selection rule, walked literally: skip what lies before the start,
// stop at the first sample at or after the end.
std::vector<uint32_t> Reference(const std::vector<uint32_t>& times, uint32_t start, uint32_t end)
{
    // The loop skips times before start and breaks at the first time at or after end. Times out of
    // order after that point are never reached.
    std::vector<uint32_t> selected;
    for (uint32_t t : times) {
        if (t < start) continue;
        if (t >= end) break;
        selected.push_back(t);
    }
    return selected;
}

TEST_F(ServerDataTest, RangeIsHalfOpenAndStopsAtTheFirstLateSample)
{
    struct Case {
        std::vector<uint32_t> times;  // in the order added
        uint32_t start, end;
        std::vector<uint32_t> expected;
    };
    const uint32_t t = 1200;
    // The cases show: the end is excluded; an empty range [t, t) gives nothing; duplicate times
    // are both kept; and two out-of-order histories. The last case stops at once, because 300 is
    // already at or after its end of 250.
    const Case cases[] = {
        {{t - 120, t, t + 120}, t, t + 120, {t}},
        {{t - 120, t, t + 120}, t, t, {}},
        {{t - 120, t, t + 120}, 0, 0xFFFFFFFFu, {t - 120, t, t + 120}},
        {{t, t, t + 120}, t, t + 1, {t, t}},
        // Out of order: a sample at or after the end ends the run ...
        {{120, 480, 240}, 100, 400, {120}},
        // ... one before the start is passed over.
        {{240, 50, 360}, 200, 400, {240, 360}},
        {{300, 100, 200}, 100, 250, {}},
    };
    int round = 0;
    for (const Case& each : cases) {
        SharedPtr<ServerData> store(new ServerData("host" + std::to_string(round++), 80));
        for (uint32_t time : each.times) store->AddSample(MakeSample(time));
        std::vector<PollSample> out;
        store->GetSamples(TimeRange(Time(each.start), Time(each.end)), out);
        // round has already been incremented here, so the case number in the message counts from
        // 1.
        EXPECT_EQ(TimesOf(out), each.expected) << "[" << each.start << ", " << each.end << ") case " << round;
        EXPECT_EQ(TimesOf(out), Reference(each.times, each.start, each.end));
    }
}

TEST_F(ServerDataTest, SearchAgreesWithTheWalkOnRandomHistories)
{
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        // Grid times, sometimes with repeats and, in every other round, one
        // sample out of order.
        std::vector<uint32_t> times;
        // The histories start on a 120-second grid and have up to 59 samples. About one step in
        // five does not advance t, so that time repeats.
        uint32_t t = 1200 + 120 * (random() % 10);
        size_t count = random() % 60;
        for (size_t i = 0; i < count; ++i) {
            times.push_back(t);
            if (random() % 5 != 0) t += 120;
        }
        // In odd rounds one time is replaced by a grid time from 120 to 8400, which may put it out
        // of order.
        if (round % 2 == 1 && !times.empty()) times[random() % times.size()] = 120 * (1 + random() % 70);

        // Part of the history comes from the file, the rest is added now.
        const std::string name = "host" + std::to_string(round);
        // The split point is random, so the merge is exercised with the history in the file only,
        // in memory only, or split between the two.
        size_t fromFile = times.empty() ? 0 : random() % (times.size() + 1);
        std::string content;
        for (size_t i = 0; i < fromFile; ++i) content += Record(times[i]);
        WriteFile(m_data.File("v1.0-" + name + "-80.dat"), content);
        SharedPtr<ServerData> store(new ServerData(name, 80));
        for (size_t i = fromFile; i < times.size(); ++i) store->AddSample(MakeSample(times[i]));

        for (int query = 0; query < 20; ++query) {
            // About a third of the starts are moved one second off the grid, so a start can fall
            // between samples. Taking the min and max keeps start ≤ end; when they are equal the
            // range is empty.
            uint32_t a = 120 * (random() % 80) + (random() % 3 == 0 ? 1 : 0);
            uint32_t b = 120 * (random() % 80);
            uint32_t start = std::min(a, b), end = std::max(a, b);
            std::vector<PollSample> out;
            store->GetSamples(TimeRange(Time(start), Time(end)), out);
            ASSERT_EQ(TimesOf(out), Reference(times, start, end))
                << "seed " << seed << " round " << round << " range [" << start << ", " << end << ")";
        }
    }
}

TEST_F(ServerDataTest, DamagedTailIsCutBeforeAnAppend)
{
    struct Case {
        const char* what;
        std::string tail;
        off_t cut;
    };
    // Each tail follows two good records. A cut is logged with a length equal to the whole tail: 8
    // stray bytes, one zero record, or 300 zero records plus five zero bytes. The empty tail has
    // nothing to cut, so its log is not checked.
    const Case cases[] = {
        {"8 stray bytes", std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8), 8},
        {"a zero record", std::string(16, '\0'), 16},
        {"zero records and stray zeros", std::string(16 * 300 + 5, '\0'), 16 * 300 + 5},
        {"nothing", "", 0},
    };
    int round = 0;
    for (const Case& each : cases) {
        const std::string name = "host" + std::to_string(round++);
        const std::string path = m_data.File("v1.0-" + name + "-80.dat");
        WriteFile(path, Record(600, 2) + Record(720, 0) + each.tail);

        SharedPtr<ServerData> store(new ServerData(name, 80));
        std::string log = CaptureLog([&] {
            // The eleventh sample sets off the append, and the damaged tail is cut before the
            // batch goes in.
            for (uint32_t i = 0; i < 11; ++i) store->AddSample(MakeSample(1200 + 120 * i));
        });
        // 2 + 11 = 13 records, so no byte of the tail is left.
        EXPECT_EQ(SizeOf(path), 16 * 13) << each.what;
        if (each.cut > 0) {
            EXPECT_NE(log.find("SERVER DATA: Cut " + std::to_string(each.cut) + " bytes"), std::string::npos)
                << each.what << ": " << log;
        }

        std::vector<uint32_t> expected = {600, 720};
        for (uint32_t i = 0; i < 11; ++i) expected.push_back(1200 + 120 * i);
        std::vector<PollSample> samples = All(*SharedPtr<ServerData>(new ServerData(name, 80)));
        EXPECT_EQ(TimesOf(samples), expected) << each.what;
        // The cut leaves the history untouched, down to the first record's status.
        EXPECT_EQ(samples[0].m_status, 2) << each.what;
    }
}

TEST_F(ServerDataTest, FileThatCannotBeOpenedKeepsSamplesPending)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    const std::string path = store->GetPath();
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // nothing can open a folder for appending

    for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(store->AddSample(MakeSample(1200 + 120 * i)));
    // A failed open logs three lines and makes AddSample return false, while the samples stay
    // pending.
    std::string log = CaptureLog([&] { EXPECT_FALSE(store->AddSample(MakeSample(1200 + 120 * 10))); });
    EXPECT_EQ(log, "WRITING samples to disk for alpha\nWRITING FAILED to open file " + path + "\n" +
                       "SERVER DATA: open of " + path + " failed: Is a directory\n");
    // The next sample, the twelfth, still reports failure.
    EXPECT_FALSE(store->AddSample(MakeSample(1200 + 120 * 11)));
    // Meanwhile the pages see every sample.
    EXPECT_EQ(All(*store).size(), 12u);

    ASSERT_EQ(rmdir(path.c_str()), 0);
    // Once the folder is gone, the thirteenth sample writes all thirteen pending samples at once.
    EXPECT_TRUE(store->AddSample(MakeSample(1200 + 120 * 12)));
    EXPECT_EQ(SizeOf(path), 16 * 13);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 13; ++i) expected.push_back(1200 + 120 * i);
    EXPECT_EQ(TimesOf(All(*SharedPtr<ServerData>(new ServerData("alpha", 80)))), expected);
    // The first store also gives each time exactly once: once written, samples are no longer
    // counted as pending.
    EXPECT_EQ(TimesOf(All(*store)), expected);
}

TEST_F(ServerDataTest, FailedWriteKeepsSamplesPending)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    const std::string path = store->GetPath();
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);  // every write fails: no space

    for (uint32_t i = 0; i < 10; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    std::string log = CaptureLog([&] { EXPECT_FALSE(store->AddSample(MakeSample(1200 + 120 * 10))); });
    // A failed write is logged with the path and the system's reason.
    EXPECT_NE(log.find("WRITING FAILED to append to file " + path + "\n" + "SERVER DATA: write of " + path +
                       " failed: No space left on device\n"),
              std::string::npos)
        << log;

    ASSERT_EQ(unlink(path.c_str()), 0);
    // With the link removed, the next sample writes all twelve to a new file: 12 × 16 bytes, with
    // nothing from the failed write.
    EXPECT_TRUE(store->AddSample(MakeSample(1200 + 120 * 11)));
    EXPECT_EQ(SizeOf(path), 16 * 12);
}

// Runs body in a forked child (its process limits stay its own) and
// returns what body returned; "child failed" when it did not end cleanly.
std::string InChild(const std::function<std::string()>& body)
{
    int result[2];
    // O_CLOEXEC keeps the pipe out of any program started later.
    if (pipe2(result, O_CLOEXEC) != 0) return "pipe failed";
    // Flushing before fork stops buffered output from being printed twice, once by the parent and
    // once by the child.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        std::string text = body();
        ssize_t ignored = write(result[1], text.data(), text.size());
        (void)ignored;
        // _exit leaves the child without running static destructors or exit handlers, so the
        // parent's test state is not torn down a second time.
        _exit(0);
    }
    // The parent closes its write end. Otherwise the read below would never see end of file after
    // the child exits.
    close(result[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(result[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that was killed or exited non-zero gives "child failed" instead of a partial text.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// A real short write: the file size limit (RLIMIT_FSIZE, with SIGXFSZ
// ignored) lets five records and a piece of the sixth of a batch in, then
// fails. What got in is cut back out, the batch stays pending, and once the
// limit is lifted it is written whole, once.
TEST_F(ServerDataTest, HalfWrittenBatchIsCutBackOut)
{
    const std::string path = m_data.File("v1.0-alpha-80.dat");
    WriteFile(path, Record(600) + Record(720));
    std::string outcome = InChild([&] {
        // With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit normal{};
        getrlimit(RLIMIT_FSIZE, &normal);
        rlimit tight = normal;
        // The limit is 2 × 16 + 5 × 16 + 7 = 119 bytes. The 176-byte batch can therefore reach
        // five whole records and 7 bytes of the sixth before the write fails.
        tight.rlim_cur = 2 * 16 + 5 * 16 + 7;
        if (setrlimit(RLIMIT_FSIZE, &tight) != 0) return std::string("setrlimit failed");
        SharedPtr<ServerData> store(new ServerData("alpha", 80));
        std::string text;
        // No log capture here: its file would be held to the limit as well.
        for (uint32_t i = 0; i < 11; ++i) {
            if (!store->AddSample(MakeSample(1200 + 120 * i))) text += "failed at " + std::to_string(i) + "; ";
        }
        // Only the eleventh sample fails. A size of 32 shows that the 87 bytes that got in were
        // cut back to the two history records.
        text += "size " + std::to_string(SizeOf(path)) + "; ";
        setrlimit(RLIMIT_FSIZE, &normal);
        // Once the limit is restored, Flush writes the eleven pending samples whole.
        CaptureLog([&] { text += store->Flush() ? "flushed" : "not flushed"; });
        return text;
    });
    EXPECT_EQ(outcome, "failed at 10; size 32; flushed");

    std::vector<uint32_t> expected = {600, 720};
    for (uint32_t i = 0; i < 11; ++i) expected.push_back(1200 + 120 * i);
    EXPECT_EQ(SizeOf(path), 16 * 13);
    EXPECT_EQ(TimesOf(All(*SharedPtr<ServerData>(new ServerData("alpha", 80)))), expected);
}

// A server deleted and added again has two stores for one file for a
// moment. Each holds a long batch (its writes failed while a folder stood
// in the file's place); both write at once. The file holds each batch
// whole, one after the other, never pieces of both in turn.
TEST_F(ServerDataTest, TwoStoresAppendingToOneFileDoNotInterleave)
{
    const std::string path = m_data.File("v1.0-alpha-80.dat");
    // 3000 × 16 = 48,000 bytes per store.
    const uint32_t BATCH = 3000;  // 48 kB: several writes each
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The file from the previous round is removed, and a folder takes its place, so every
        // write by both stores fails and each builds up a full BATCH pending.
        unlink(path.c_str());
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        SharedPtr<ServerData> first(new ServerData("alpha", 80));
        SharedPtr<ServerData> second(new ServerData("alpha", 80));
        CaptureLog([&] {
            for (uint32_t i = 0; i < BATCH; ++i) {
                first->AddSample(MakeSample(100000 + i));
                second->AddSample(MakeSample(900000 + i));
            }
        });
        // With the folder removed, the Flush calls below can create the file.
        ASSERT_EQ(rmdir(path.c_str()), 0);

        std::atomic<int> ready{0};
        // A spin barrier makes both Flush calls start as close together as possible.
        auto flush = [&](ServerData& store) {
            ++ready;
            while (ready < 2) {
            }
            EXPECT_TRUE(store.Flush());
        };
        CaptureLog([&] {
            std::thread one([&] { flush(*first); });
            std::thread two([&] { flush(*second); });
            one.join();
            two.join();
        });

        std::vector<uint32_t> times = TimesOf(All(*SharedPtr<ServerData>(new ServerData("alpha", 80))));
        ASSERT_EQ(times.size(), 2 * BATCH);
        // Either batch may come first. The check then requires each half to be one whole batch, in
        // order.
        const uint32_t firstBase = times[0] < 900000 ? 100000 : 900000;
        const uint32_t secondBase = firstBase == 100000 ? 900000 : 100000;
        for (uint32_t i = 0; i < BATCH; ++i) {
            ASSERT_EQ(times[i], firstBase + i) << "record " << i;
            ASSERT_EQ(times[BATCH + i], secondBase + i) << "record " << BATCH + i;
        }
    }
}

TEST_F(ServerDataTest, FlushWritesWhatIsPending)
{
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    // A Flush with nothing pending succeeds without creating a file.
    EXPECT_TRUE(store->Flush());
    EXPECT_FALSE(Kelm::Test::FileExists(store->GetPath()));
    for (uint32_t i = 0; i < 14; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    // Fourteen pending samples, more than a batch, are written by one Flush with a single log
    // line.
    std::string log = CaptureLog([&] { EXPECT_TRUE(store->Flush()); });
    EXPECT_EQ(log, "WRITING samples to disk for alpha\n");
    EXPECT_EQ(SizeOf(store->GetPath()), 16 * 14);
    // A second Flush has nothing to write and leaves the size as it was.
    EXPECT_TRUE(store->Flush());
    EXPECT_EQ(SizeOf(store->GetPath()), 16 * 14);
}

TEST_F(ServerDataTest, PagesReadWhileThePollThreadAdds)
{
    WriteFile(m_data.File("v1.0-alpha-80.dat"), Record(600) + Record(720));
    SharedPtr<ServerData> store(new ServerData("alpha", 80));
    const uint32_t COUNT = 600;
    std::atomic<bool> done{false};
    auto page = [&] {
        // The readers run until the poll thread has finished and done is set.
        while (!done) {
            std::vector<PollSample> out;
            store->GetSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), out);
            // Always the history followed by a gap-free run of new samples.
            ASSERT_GE(out.size(), 2u);
            // The entry at index i ≥ 2 must hold time 1200 + 120 × (i − 2). No sample may be
            // missed or doubled while batches move from memory to the file.
            for (size_t i = 2; i < out.size(); ++i) ASSERT_EQ(out[i].m_time.GetSeconds(), 1200 + 120 * (i - 2));
        }
    };
    std::thread first(page), second(page);
    std::thread poll([&] {
        for (uint32_t i = 0; i < COUNT; ++i) store->AddSample(MakeSample(1200 + 120 * i));
    });
    poll.join();
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(All(*store).size(), COUNT + 2);
    store->Flush();
    // After the flush the file holds all 602 records.
    EXPECT_EQ(SizeOf(store->GetPath()), 16 * (COUNT + 2));
}

TEST(SampleDecoder, BytesInAnyPiecesGiveTheSameSamples)
{
    std::string file;
    // Forty records with different statuses, connect seconds and routers, so that misplaced fields
    // would show.
    for (uint32_t i = 0; i < 40; ++i) file += Record(1200 + 120 * i, static_cast<int>(i % 8), static_cast<int>(i), i * 7919);
    // Then come a zero record, one real record, another zero record and three stray bytes. The
    // decoder keeps 41 samples, drops the zero records and holds the three bytes as partial.
    file += std::string(16, '\0') + Record(9000, 7, 1, 0xC0A80101) + std::string(16, '\0') + std::string("\x01\x02\x03", 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());

    std::vector<PollSample> whole;
    SampleDecoder reference;
    reference.Feed(bytes, file.size(), whole);
    ASSERT_EQ(whole.size(), 41u);
    EXPECT_EQ(reference.GetPartialBytes(), 3u);
    EXPECT_EQ(whole.back().m_routerAddress, 0xC0A80101u);
    EXPECT_EQ(whole[5].m_status, 5);
    EXPECT_EQ(whole[5].m_connectSeconds, 5);

    const unsigned seed = 77;
    std::mt19937 random(seed);
    // The file is fed in random pieces of 0 to 39 bytes, including empty ones. The decoder must
    // carry partial records across Feed calls and produce exactly the same samples.
    for (int round = 0; round < 200; ++round) {
        std::vector<PollSample> pieces;
        SampleDecoder decoder;
        size_t at = 0;
        while (at < file.size()) {
            size_t piece = std::min<size_t>(file.size() - at, random() % 40);
            decoder.Feed(bytes + at, piece, pieces);
            at += piece;
        }
        ASSERT_EQ(Describe(pieces), Describe(whole)) << "seed " << seed << " round " << round;
        ASSERT_EQ(decoder.GetPartialBytes(), 3u);
    }
}

TEST(StatusText, EveryCode)
{
    struct Case {
        int status;
        uint32_t router;
        const char* stateWord;
        const char* faultText;
    };
    // Codes 0 to 7 each map to a state word and a fault text. Code 7 with a router adds the dotted
    // address. Any other code gives "Unexpected" and the code as text.
    const Case cases[] = {
        {0, 0, "Good", "as passed"},
        {1, 0, "Bad", "Unknown cause"},
        {2, 0, "Bad", "Server down"},
        {3, 0, "Unknown", "No data"},
        {4, 0, "Unknown", "Bad name"},
        {5, 0, "Unknown", "No network"},
        {6, 0, "Unknown", "No Internet"},
        {7, 0, "Unknown", "Bad router"},
        {7, 0x0A000001, "Unknown", "Bad router 10.0.0.1"},
        {7, 0xC0A801FE, "Unknown", "Bad router 192.168.1.254"},
        {9, 0, "Unexpected", "9"},
        {-1, 0, "Unexpected", "-1"},
    };
    for (const Case& each : cases) {
        // faultText starts as "as passed". Code 0 leaves it unchanged, which shows a good status
        // does not overwrite the fault text.
        std::string stateWord = "before", faultText = "as passed";
        GetStatusText(each.status, stateWord, faultText, each.router);
        EXPECT_EQ(stateWord, each.stateWord) << each.status;
        EXPECT_EQ(faultText, each.faultText) << each.status;
    }
    EXPECT_EQ(DottedAddress(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(DottedAddress(0), "0.0.0.0");
}

TEST(PollSampleDefaults, NoData)
{
    // A sample built with no arguments means no data: time 0, no connect seconds and no router.
    PollSample sample;
    EXPECT_EQ(sample.m_time.GetSeconds(), 0u);
    EXPECT_EQ(sample.m_status, PollSample::KELM_NO_DATA);
    EXPECT_EQ(sample.m_connectSeconds, 0);
    EXPECT_EQ(sample.m_routerAddress, 0u);
}

}  // namespace
}  // namespace Kelm
