// The checks of web servers, one per host name (without regard to case) and
// port, kept in checks.txt in the data folder. The file has server.txt's
// header, then one line per check with tab-separated fields: host, port,
// url, accepted statuses, keyword (percent-encoded, may be empty),
// keyword_absent (0/1), follow_redirects (0/1), the certificate's last seen
// expiry (Unix time, 0 when none), the last expiry warning sent (days, 0
// when none) and tls_verify (0/1; a line without it reads 1).
//
// The file is read on first use and replaced whole after every change (see
// DataFile.h); a change whose save fails is undone. Certificate notes are
// saved outside the lock that Find takes, and notes made while a save is
// under way go out together in the next one: a thousand HTTPS servers
// polled for the first time cost a few saves, and no poll waits on the disk
// to learn its check. A file that cannot be
// read whole keeps the checks it could read; every line it could not read
// is logged once (its server is polled over TCP) and the file is copied
// aside before the first save replaces it. A server's second line is such
// damage too: its first line counts.
//
// A check read from the file whose server is not listed (a crash between
// an add's two saves: the check is saved first) is dropped, and logged, at
// the first save after server.txt was read whole; while server.txt has not
// been read whole no check is dropped.
//
//     CheckStore* checks = Singleton<CheckStore>::Instance();
//     std::optional<Check> check = checks->Find("alpha", 443);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "concurrency/Mutex.h"
#include "monitor/Check.h"

namespace Kelm {

class CheckStore {
public:
    CheckStore();

    std::optional<Check> Find(const std::string& name, int port);
    // Adds or replaces the check of its host and port. False when checks.txt
    // cannot be saved, and then nothing changed.
    bool Set(const Check& check);
    // Removes the check of name and port (true when there was none). False
    // when checks.txt cannot be saved, and then nothing changed.
    bool Remove(const std::string& name, int port);
    // Notes the certificate's expiry and the expiry warning last sent. A
    // warning newly sent is saved at once, so a restart never sends it
    // again; a new expiry alone waits for FlushCertificateNotes, so the
    // first polls of thousands of checks do not write the whole file one
    // after another (failed saves are logged; the notes stay in memory).
    void NoteCertificate(const std::string& name, int port, int64_t expires, int warnedDays);
    // Saves the notes that are waiting, if any: once per tick and at the stop.
    void FlushCertificateNotes();

    // The file's path: checks.txt in the data folder.
    static std::string Path();

private:
    using Key = std::pair<std::string, int>;  // lowered host name, port
    static Key KeyOf(const std::string& name, int port);

    void LoadIfPending() KELM_REQUIRES(m_mutex);
    // The listed servers, while checks read from the file are still to be
    // matched against them and server.txt was read whole; else nothing.
    // Taken before this store's locks: the registry is never asked under
    // them.
    std::optional<std::set<Key>> ListedForUnlistedChecks() KELM_EXCLUDES(m_mutex);
    // Drops the checks read from the file whose server is not listed.
    void DropUnlistedChecks(const std::optional<std::set<Key>>& listed) KELM_REQUIRES(m_mutex);
    // Writes the checks in memory (every change so far); called with both
    // locks held.
    bool Save(const std::optional<std::set<Key>>& listed) KELM_REQUIRES(m_saveMutex, m_mutex);
    // Keeps a damaged file aside before the first save replaces it; false
    // when that failed (nothing may be saved then).
    bool DamagedCopyKept() KELM_REQUIRES(m_mutex);
    std::string Content() KELM_REQUIRES(m_mutex);
    // Saves unless a save begun after change `generation` was made did.
    void SaveNotes(uint64_t generation) KELM_EXCLUDES(m_saveMutex, m_mutex);

    // Taken before m_mutex by whoever writes the file, so saves land in the
    // order their contents were taken.
    Mutex m_saveMutex;
    uint64_t m_savedGeneration KELM_GUARDED_BY(m_saveMutex) = 0;
    Mutex m_mutex;
    uint64_t m_generation KELM_GUARDED_BY(m_mutex) = 0;  // changes made so far
    std::map<Key, Check> m_checks KELM_GUARDED_BY(m_mutex);
    bool m_loadPending KELM_GUARDED_BY(m_mutex) = true;
    // Checks in the file that may have no listed server (those read from
    // it and not set since, and those a failed removal left in it), until
    // they have been matched against a whole server list.
    std::set<Key> m_readFromFile KELM_GUARDED_BY(m_mutex);
    std::atomic<bool> m_unlistedUnchecked{true};
    // checks.txt could not be read whole and no copy of it is kept yet.
    bool m_damagedCopyPending KELM_GUARDED_BY(m_mutex) = false;
};

// One check as its checks.txt line (without the line end), and back; false
// when the line is not a whole, valid check.
std::string CheckLine(const Check& check);
bool ParseCheckLine(const std::string& line, Check& check);

}  // namespace Kelm
