// See StoredRun.h. The file is read backwards in blocks; a torn tail (a size
// that is not a multiple of 16) and empty records are passed over, as the
// store's own reader does.
#include "monitor/StoredRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/Locations.h"
#include "monitor/PollInterval.h"
#include "monitor/SampleRecord.h"
#include "monitor/Server.h"
#include "monitor/ServerData.h"

namespace Kelm {

namespace {

constexpr size_t BLOCK_RECORDS = 1024;

// Walks the file's samples backwards from the last one before `before`
// (`last`), moving `runStart` back while `continues(earlier, later)` holds
// and at most `maxRecords` records have been looked at.
template <class Continues>
bool ReadRunBackwards(const std::string& path, const Time& before, size_t maxRecords, Continues continues,
                      PollSample& last, Time& runStart)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat info;
    bool found = false;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        off_t end = info.st_size - info.st_size % static_cast<off_t>(SAMPLE_RECORD_SIZE);
        size_t looked = 0;
        std::vector<unsigned char> block(BLOCK_RECORDS * SAMPLE_RECORD_SIZE);
        std::vector<PollSample> samples;
        PollSample later;
        bool runEnded = false;
        while (end > 0 && looked < maxRecords && !runEnded) {
            const off_t size = std::min<off_t>(end, static_cast<off_t>(block.size()));
            if (pread(descriptor, block.data(), static_cast<size_t>(size), end - size) != size) break;
            end -= size;
            samples.clear();
            SampleDecoder decoder;
            decoder.Feed(block.data(), static_cast<size_t>(size), samples);
            for (auto sample = samples.rbegin(); sample != samples.rend() && !runEnded && looked < maxRecords;
                 ++sample) {
                ++looked;
                if (!found) {
                    if (sample->m_time >= before) continue;
                    last = *sample;
                    later = *sample;
                    runStart = sample->m_time;
                    found = true;
                } else if (continues(*sample, later)) {
                    runStart = sample->m_time;
                    later = *sample;
                } else {
                    runEnded = true;
                }
            }
        }
    }
    ::close(descriptor);
    return found;
}

// The fault a record names beside its status: the router (7) or the
// answer's fault (8).
uint32_t FaultOf(const PollSample& sample)
{
    const bool hasFault =
        sample.m_status == PollSample::KELM_BAD_ROUTER || sample.m_status == PollSample::KELM_ANSWER_FAULT;
    return hasFault ? sample.m_routerAddress : 0;
}

}  // namespace

bool ReadStoredRun(const std::string& path, const Time& before, PollSample& last, Time& runStart)
{
    return ReadRunBackwards(
        path, before, MAX_RUN_RECORDS,
        [](const PollSample& earlier, const PollSample& later) { return earlier.m_status == later.m_status; }, last,
        runStart);
}

bool ReadStateRun(const std::string& path, uint32_t interval, PollSample& last, Time& runStart)
{
    // A run ends where polls are further apart than one and a half intervals
    // (the daemon was off), as it does while the daemon runs.
    const double limit = 1.5 * static_cast<double>(interval);
    uint32_t oldest = 0;
    bool first = true;
    return ReadRunBackwards(
        path, Time(UINT32_MAX), SIZE_MAX,
        [&](const PollSample& earlier, const PollSample& later) {
            if (first) {
                const uint32_t end = later.m_time.GetSeconds();
                oldest = end > STATE_RUN_SECONDS ? end - STATE_RUN_SECONDS : 0;
                first = false;
            }
            const uint32_t gap = later.m_time.GetSeconds() - earlier.m_time.GetSeconds();
            return earlier.m_status == later.m_status && FaultOf(earlier) == FaultOf(later) &&
                   static_cast<double>(gap) <= limit && earlier.m_time.GetSeconds() >= oldest &&
                   earlier.m_time <= later.m_time;
        },
        last, runStart);
}

void RestoreStoredRun(Server& server)
{
    if (!server.NeedsStoredRun()) return;
    PollSample last;
    Time runStart(0);
    const uint32_t interval = Singleton<PollInterval>::Instance()->GetInterval().GetSeconds();
    if (!ReadStateRun(GetDataFolder() + ServerData::FileName(server.GetName(), server.GetPort()), interval, last,
                      runStart)) {
        last.m_status = PollSample::KELM_NO_DATA;
    }
    server.RestoreRun(last, runStart);
}

}  // namespace Kelm
