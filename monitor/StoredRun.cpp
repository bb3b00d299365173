// See StoredRun.h. The file is read backwards in blocks; a torn tail (a size
// that is not a multiple of 16) and empty records are passed over, as the
// store's own reader does.
#include "monitor/StoredRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "monitor/SampleRecord.h"

namespace Kelm {

namespace {

constexpr size_t BLOCK_RECORDS = 1024;

}  // namespace

bool ReadStoredRun(const std::string& path, const Time& before, PollSample& last, Time& runStart)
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
        bool runEnded = false;
        while (end > 0 && looked < MAX_RUN_RECORDS && !runEnded) {
            const off_t size = std::min<off_t>(end, static_cast<off_t>(block.size()));
            if (pread(descriptor, block.data(), static_cast<size_t>(size), end - size) != size) break;
            end -= size;
            samples.clear();
            SampleDecoder decoder;
            decoder.Feed(block.data(), static_cast<size_t>(size), samples);
            for (auto sample = samples.rbegin(); sample != samples.rend() && !runEnded; ++sample) {
                ++looked;
                if (!found) {
                    if (sample->m_time >= before) continue;
                    last = *sample;
                    runStart = sample->m_time;
                    found = true;
                } else if (sample->m_status == last.m_status) {
                    runStart = sample->m_time;
                } else {
                    runEnded = true;
                }
            }
        }
    }
    ::close(descriptor);
    return found;
}

}  // namespace Kelm
