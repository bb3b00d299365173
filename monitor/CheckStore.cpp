// See CheckStore.h.
#include "monitor/CheckStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "concurrency/Time.h"
#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/DataFile.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

const char* const CHECK_LIST_NAME = "checks.txt";
// A nine-field line is accepted too.
constexpr size_t FIELD_COUNT = 10;

// Digits only (at most max of them) as a number; false otherwise.
bool ReadNumber(const std::string& text, size_t maxDigits, int64_t& value)
{
    // 18 digits always fit int64_t, so the value cannot overflow.
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool ReadFlag(const std::string& text, bool& flag)
{
    if (text != "0" && text != "1") return false;
    flag = text == "1";
    return true;
}

std::string Header()
{
    return std::string("// ") + CHECK_LIST_NAME + "\n// File version follows on next line.\n" + ToString(FILE_VERSION) +
           "\n\n";
}

}  // namespace

std::string CheckLine(const Check& check)
{
    // The field order here must match ParseCheckLine's indexes. The url and statuses are written
    // as they are, because their parsers let no tab or blank in.
    return check.m_host + "\t" + ToString(check.m_port) + "\t" + check.m_url + "\t" + check.m_statuses + "\t" +
           PercentEncode(check.m_keyword) + "\t" + (check.m_keywordAbsent ? "1" : "0") + "\t" +
           (check.m_followRedirects ? "1" : "0") + "\t" + std::to_string(check.m_certExpires) + "\t" +
           ToString(check.m_certWarnedDays) + "\t" + (check.m_tlsVerify ? "1" : "0");
}

bool ParseCheckLine(const std::string& line, Check& check)
{
    const std::vector<std::string> fields = Split(line, '\t');
    // A line written before tls_verify existed has nine fields: verified.
    if (fields.size() != FIELD_COUNT && fields.size() != FIELD_COUNT - 1) return false;
    // Parsed into a local copy, so check is left untouched when any field fails.
    Check read;
    read.m_host = fields[0];
    int64_t number = 0;
    if (!ReadNumber(fields[1], 5, number) || number < 1 || number > 65535) return false;
    read.m_port = static_cast<int>(number);
    read.m_url = fields[2];
    CheckUrl parts;
    if (!ParseCheckUrl(read.m_url, parts).empty()) return false;
    if (ToLower(parts.host) != ToLower(read.m_host) || parts.port != read.m_port) return false;
    if (!ParseAcceptedStatuses(fields[3], read.m_statuses).empty()) return false;
    read.m_keyword = PercentDecode(fields[4], false);
    // An empty keyword means none.
    if (!read.m_keyword.empty() && !CheckKeyword(read.m_keyword).empty()) return false;
    if (!ReadFlag(fields[5], read.m_keywordAbsent) || !ReadFlag(fields[6], read.m_followRedirects)) return false;
    if (!ReadNumber(fields[7], 18, read.m_certExpires)) return false;
    // The days are not checked against cert_warning_days' range, only the digit count.
    if (!ReadNumber(fields[8], 5, number)) return false;
    read.m_certWarnedDays = static_cast<int>(number);
    // A nine-field line keeps m_tlsVerify's default, true.
    if (fields.size() == FIELD_COUNT && !ReadFlag(fields[9], read.m_tlsVerify)) return false;
    check = read;
    return true;
}

CheckStore::CheckStore() = default;

std::string CheckStore::Path()
{
    return GetDataFolder() + CHECK_LIST_NAME;
}

CheckStore::Key CheckStore::KeyOf(const std::string& name, int port)
{
    // The name is lowered, so "Alpha" and "alpha" share one check.
    return {ToLower(name), port};
}

std::optional<Check> CheckStore::Find(const std::string& name, int port)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    auto found = m_checks.find(KeyOf(name, port));
    if (found == m_checks.end()) return std::nullopt;
    return found->second;
}

bool CheckStore::Set(const Check& check)
{
    // Asked before either lock; the lock order is m_saveMutex, then m_mutex.
    const std::optional<std::set<Key>> listed = ListedForUnlistedChecks();
    MutexLocker saving(m_saveMutex);
    MutexLocker locker(m_mutex);
    LoadIfPending();
    const Key key = KeyOf(check.m_host, check.m_port);
    // Set now: no longer a leftover of the file, even before its server is
    // listed (an add saves the check first).
    m_readFromFile.erase(key);
    auto found = m_checks.find(key);
    // The previous check, kept so a failed save can restore it.
    const std::optional<Check> before = found == m_checks.end() ? std::nullopt : std::optional<Check>(found->second);
    m_checks[key] = check;
    if (Save(listed)) return true;
    // Undone: memory keeps what the file holds.
    if (before) {
        m_checks[key] = *before;
    } else {
        m_checks.erase(key);
    }
    return false;
}

bool CheckStore::Remove(const std::string& name, int port)
{
    const std::optional<std::set<Key>> listed = ListedForUnlistedChecks();
    MutexLocker saving(m_saveMutex);
    MutexLocker locker(m_mutex);
    LoadIfPending();
    auto found = m_checks.find(KeyOf(name, port));
    // An absent check counts as removed, with no save.
    if (found == m_checks.end()) return true;
    const Check removed = found->second;
    m_checks.erase(found);
    m_readFromFile.erase(KeyOf(name, port));
    if (Save(listed)) return true;
    m_checks[KeyOf(name, port)] = removed;
    // Left in the file for a server that may be gone (its deletion saved
    // server.txt first): the next save looks at it again.
    m_readFromFile.insert(KeyOf(name, port));
    m_unlistedUnchecked = true;
    return false;
}

void CheckStore::NoteCertificate(const std::string& name, int port, int64_t expires, int warnedDays)
{
    uint64_t generation = 0;
    {
        MutexLocker locker(m_mutex);
        LoadIfPending();
        auto found = m_checks.find(KeyOf(name, port));
        if (found == m_checks.end()) return;
        Check& check = found->second;
        // An unchanged note adds no generation, so nothing waits to be flushed.
        if (check.m_certExpires == expires && check.m_certWarnedDays == warnedDays) return;
        // Only a newly reached non-zero threshold is saved at once: going from 14 to 7 saves,
        // while a renewed expiry noted with 0 waits for the flush.
        const bool warned = warnedDays != 0 && warnedDays != check.m_certWarnedDays;
        check.m_certExpires = expires;
        check.m_certWarnedDays = warnedDays;
        ++m_generation;
        if (!warned) return;
        // Captured under m_mutex; SaveNotes takes the locks itself, after this one is released.
        generation = m_generation;
    }
    SaveNotes(generation);
}

void CheckStore::FlushCertificateNotes()
{
    uint64_t generation = 0;
    {
        MutexLocker saving(m_saveMutex);
        MutexLocker locker(m_mutex);
        if (m_savedGeneration >= m_generation) return;  // nothing waits
        generation = m_generation;
    }
    SaveNotes(generation);
}

void CheckStore::SaveNotes(uint64_t generation)
{
    const std::optional<std::set<Key>> listed = ListedForUnlistedChecks();
    MutexLocker saving(m_saveMutex);
    // A save that took its content at a later generation already carries this note: if note A is
    // generation 5 and note B's save took generation 6 first, A's call returns here.
    if (m_savedGeneration >= generation) return;  // went out with another save
    std::string content;
    uint64_t taken = 0;
    {
        MutexLocker locker(m_mutex);
        // Without a copy of a damaged file nothing is written; m_savedGeneration stays behind, so
        // the next flush tries again.
        if (!DamagedCopyKept()) return;
        DropUnlistedChecks(listed);
        content = Content();
        // The generation the content holds. Notes made while the file is written, with m_mutex
        // released, stay ahead of it and wait for the next save.
        taken = m_generation;
    }
    if (ReplaceFileDurably(Path(), content)) {
        m_savedGeneration = taken;
        return;
    }
    // Kept in memory; the next change saves them again.
    Log("The certificates of the checks could not be noted in checks.txt.\n");
}

void CheckStore::LoadIfPending()
{
    if (!m_loadPending) return;
    ListFileLines file;
    const ListFileRead read = ReadListFile(Path(), Header(), file);
    // m_loadPending stays set, so the next Find, Set or note tries the read again.
    if (read == ListFileRead::UNREADABLE) return;  // tried again next time
    m_loadPending = false;
    // A missing file is an empty store.
    if (read == ListFileRead::MISSING) return;
    if (!file.headerValid) Log("checks.txt has no valid header; every server is polled over TCP.\n");
    bool damaged = file.damaged;
    const std::vector<std::string>& lines = file.lines;
    for (size_t at = 0; at < lines.size(); ++at) {
        Check check;
        if (ParseCheckLine(lines[at], check)) {
            // One check per server: a second line is damage, not a change.
            m_readFromFile.insert(KeyOf(check.m_host, check.m_port));
            // emplace keeps the first line of a key; later ones only mark damage.
            if (!m_checks.emplace(KeyOf(check.m_host, check.m_port), check).second) {
                damaged = true;
                Log("The check of " + check.m_host + " port " + ToString(check.m_port) +
                    " is in checks.txt more than once; its first line counts.\n");
            }
            continue;
        }
        damaged = true;
        const std::vector<std::string> fields = Split(lines[at], '\t');
        // A port field of up to five characters is quoted; a longer one may not be a port at all,
        // so the line number is logged instead.
        if (fields.size() >= 2 && fields[1].size() <= 5) {
            Log("The check of " + fields[0] + " port " + fields[1] +
                " in checks.txt could not be read; the server is polled over TCP.\n");
        } else {
            Log("Line " + ToString(static_cast<int>(file.firstLineNumber + at)) +
                " of checks.txt could not be read; its server is polled over TCP.\n");
        }
    }
    // If the copy fails here, DamagedCopyKept retries it before any save.
    if (damaged) m_damagedCopyPending = !KeepDamagedCopy(Path(), "check list");
}

bool CheckStore::DamagedCopyKept()
{
    if (!m_damagedCopyPending) return true;
    if (!KeepDamagedCopy(Path(), "check list")) {
        Log("The damaged check list is not replaced without a copy of it.\n");
        return false;
    }
    m_damagedCopyPending = false;
    return true;
}

std::string CheckStore::Content()
{
    std::string content = Header();
    // The map is ordered by lowered host, then port, so the lines come out sorted that way
    // whatever order the changes came in.
    for (const auto& [key, check] : m_checks) content += CheckLine(check) + "\n";
    return content;
}

std::optional<std::set<CheckStore::Key>> CheckStore::ListedForUnlistedChecks()
{
    // An atomic read, because this runs before the store's locks are taken.
    if (!m_unlistedUnchecked.load()) return std::nullopt;
    std::set<Key> listed;
    if (!Singleton<ServerManager>::Instance()->GetListedIfReadWhole(listed)) return std::nullopt;
    return listed;
}

void CheckStore::DropUnlistedChecks(const std::optional<std::set<Key>>& listed)
{
    // While the file is unread, m_readFromFile is incomplete, so nothing is matched or cleared.
    if (!listed || m_loadPending) return;
    for (const Key& key : m_readFromFile) {
        if (listed->count(key) != 0) continue;
        auto found = m_checks.find(key);
        if (found == m_checks.end()) continue;
        Log("The check of " + found->second.m_host + " port " + ToString(key.second) +
            " is dropped from checks.txt: its server is not listed.\n");
        m_checks.erase(found);
    }
    // Every leftover has now been matched once; only a failed Remove sets the flag again.
    m_readFromFile.clear();
    m_unlistedUnchecked = false;
}

bool CheckStore::Save(const std::optional<std::set<Key>>& listed)
{
    if (!DamagedCopyKept()) return false;
    DropUnlistedChecks(listed);
    // The generation rises before the write; on failure m_savedGeneration stays behind, so
    // FlushCertificateNotes still finds work waiting.
    ++m_generation;
    if (ReplaceFileDurably(Path(), Content())) {
        m_savedGeneration = m_generation;
        return true;
    }
    Log("Failed to save the check list.\n");
    return false;
}

}  // namespace Kelm
