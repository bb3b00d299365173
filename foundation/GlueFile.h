// The glue archive: many data files in one binary file, the members back to
// back from offset 8, then a directory of their names and sizes.
//
//   offset 0: N, the number of members        (all integers: 4 bytes,
//   offset 4: D, the directory offset          least significant first)
//   offset 8: the members' bytes, in directory order
//   offset D: N records of name length L, L name bytes (lower case), size S
//
// A member's offset is not stored: it is 8 plus the sizes of the members
// before it. Once UseGlueFile has opened an archive, every File made with
// allowGlue reads from it (FileImplGlue.h) and ListDir lists its members.
//
// Invariants: an archive opens only when every directory record lies inside
// the file and every member inside the data area (8 to D), so no read ever
// leaves the archive. The archive's one descriptor is read and written with
// positional calls (pread/pwrite) and all other state sits under one lock,
// so any number of threads may read members at once: each reader keeps its
// own position instead of moving a shared one.
//
//     GlueFile archive;
//     archive.Create("data.glue");
//     archive.AddFile("server.txt");       // the member "server.txt"
//     UseGlueFile("data.glue");            // Files with allowGlue read it now
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Shareable.h"

namespace Kelm {

class GlueFile : public Shareable {
public:
    GlueFile() = default;
    ~GlueFile() override;
    GlueFile(const GlueFile&) = delete;
    GlueFile& operator=(const GlueFile&) = delete;

    // Opens the root folder (File::SetRoot) + name, read only or for update,
    // and reads its directory; false when the file cannot be opened or its
    // directory does not fit inside it.
    virtual bool Open(const std::string& name, bool readOnly);
    // The archive's own position, for Read; readers of members keep theirs.
    virtual uint64_t Tell();
    virtual void Seek(uint64_t offset);
    // Bytes actually read from the position on (fewer at the archive's end).
    virtual size_t Read(size_t count, void* buffer);
    // Reads at offset and leaves the position where it was.
    virtual size_t ReadAt(uint64_t offset, size_t count, void* buffer);

    // A new, empty archive at name (without the root folder), for update.
    bool Create(const std::string& name);
    // Appends the file at path as the member ToLower(path); false when the
    // name is taken or the file cannot be read or copied.
    bool AddFile(const std::string& path);

    // Offset and size of the member (name compared in lower case); a found
    // member no longer counts as unused.
    bool FindMember(const std::string& name, uint64_t& offset, uint32_t& size);
    bool FindMember(const std::string& name, uint64_t& offset);
    uint32_t GetSize(const std::string& name);  // 0 when absent
    void ListNames(std::vector<std::string>& names);  // appends, directory order

    // When some members were never opened: "unused.txt" lists them with
    // their sizes, and "del_unused.bat" moves them aside, both written in
    // the current folder. False when a file could not be written.
    bool ReportUnused();

private:
    struct Member {
        uint32_t size;
        uint64_t offset;
    };

    // Each called with m_mutex held.
    bool ReadDirectory();
    bool WriteDirectory();
    void Forget();

    std::mutex m_mutex;  // guards everything below; the descriptor's reads need none
    int m_descriptor = -1;
    std::string m_name;                     // as opened, for the log
    std::map<std::string, Member> m_members;
    std::vector<std::string> m_names;       // directory order
    uint64_t m_directoryOffset = 8;         // D
    std::vector<std::string> m_unused;      // not opened since the directory was read
    uint64_t m_position = 0;                // Tell, Seek and Read
};

// Makes archive (a new GlueFile when null) the one that Files with
// allowGlue and ListDir use, opens name in it read only, and returns whether
// that worked; when it did not, everything reads from the disk.
bool UseGlueFile(const std::string& name, SharedPtr<GlueFile> archive = nullptr);

// The archive in use, or null when files come from the disk.
SharedPtr<GlueFile> GetGlueFile();

// Files made from now on read from the disk again. For tests: the programs
// never open an archive.
void StopUsingGlueFile();

}  // namespace Kelm
