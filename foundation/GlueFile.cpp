// The glue archive's reading, checking and writing. Every read and write of
// the archive names its offset (pread/pwrite), so readers never disturb one
// another's positions; the lock guards the directory and the unused list.
#include "foundation/GlueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// Files are copied into the archive in pieces of this size.
constexpr size_t COPY_PIECE = 65536;

// Assembles the four bytes least significant first, so the bytes 10 00 00 00 give 16 and 00 01 00
// 00 give 256.
uint32_t FromLittleEndian(const unsigned char bytes[4])
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Appends the value's bytes low to high, and the char cast keeps only the low 8 bits of each
// shift, so 258 appends 02 01 00 00.
void AppendLittleEndian(std::string& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(value >> shift);
}

// Up to count bytes at offset; fewer only at the end of the file or when a
// read fails.
size_t ReadFully(int descriptor, uint64_t offset, size_t count, void* buffer)
{
    char* next = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        // Each pread asks only for what is still missing, at the advanced offset. EINTR retries,
        // and 0 (end of file) or any other error stops with the count read so far.
        ssize_t got = ::pread(descriptor, next + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool WriteFully(int descriptor, uint64_t offset, const void* buffer, size_t count)
{
    const char* next = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t put = ::pwrite(descriptor, next + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A pwrite that writes 0 bytes counts as failure, so a descriptor that accepts nothing
        // cannot keep the loop spinning.
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Serializes UseGlueFile, GetGlueFile and StopUsingGlueFile. The archive's own members and
// directory are under its m_mutex instead.
std::mutex s_glueMutex;
SharedPtr<GlueFile> s_glueFile;  // guarded by s_glueMutex, like the switch
// True only after an Open that succeeded, and GetGlueFile hands out s_glueFile only then.
bool s_useGlue = false;

}  // namespace

GlueFile::~GlueFile()
{
    // Forget leaves -1 behind, so a descriptor already closed there is not closed twice.
    if (m_descriptor >= 0) ::close(m_descriptor);
}

void GlueFile::Forget()
{
    // Puts the object back to an empty archive with no descriptor and the directory right after
    // the 8-byte header. Open and Create call it under the lock before reusing the object, which
    // drops any archive opened earlier.
    if (m_descriptor >= 0) ::close(m_descriptor);
    m_descriptor = -1;
    m_members.clear();
    m_names.clear();
    m_unused.clear();
    m_directoryOffset = 8;
    m_position = 0;
}

bool GlueFile::Open(const std::string& name, bool readOnly)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Forget();
    // Open prefixes the root folder, while Create opens its name as given.
    m_name = File::GetRoot() + name;
    m_descriptor = ::open(m_name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (m_descriptor < 0) {
        Log("GLUE FILE: cannot open " + m_name + ": " + ErrorText(errno) + "\n");
        return false;
    }
    if (!ReadDirectory()) {
        // Clears whatever members ReadDirectory added before it rejected the file, so a failed
        // Open leaves no half-read directory.
        Forget();
        return false;
    }
    return true;
}

bool GlueFile::ReadDirectory()
{
    auto reject = [this](const std::string& why) {
        Log("GLUE FILE: " + m_name + " is not an archive: " + why + ".\n");
        return false;
    };

    struct stat info;
    if (::fstat(m_descriptor, &info) != 0) {
        Log("GLUE FILE: fstat of " + m_name + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    // Every bound checked below is measured against this size.
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);

    unsigned char head[8];
    if (ReadFully(m_descriptor, 0, sizeof head, head) != sizeof head) return reject("shorter than its header");
    const uint32_t count = FromLittleEndian(head);
    const uint64_t directory = FromLittleEndian(head + 4);
    // D must lie past the header and inside the file. A freshly created archive is just its
    // header: D = 8 = fileSize and count 0, so the loop runs no times.
    if (directory < 8 || directory > fileSize) return reject("directory offset outside the file");

    // Every record is checked against the file before its bytes are read,
    // and every member against the data area, so a damaged or hostile
    // directory can neither read out of bounds nor loop for long: each
    // record takes at least 8 bytes of the file.
    uint64_t offset = 8;
    uint64_t record = directory;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char field[4];
        if (fileSize - record < 8) return reject("directory record " + ToString(i) + " outside the file");
        if (ReadFully(m_descriptor, record, 4, field) != 4) return reject("unreadable directory");
        const uint32_t length = FromLittleEndian(field);
        // For one member "a.txt" of 12 bytes, D = 20 and the file is 33 bytes. Record 20 leaves 13
        // ≥ 8, and length 5 ≤ 33 − 20 − 8 = 5, so the record fits exactly. Because length never
        // exceeds that bound, record stays at most fileSize and these subtractions never wrap.
        if (length > fileSize - record - 8) return reject("name of record " + ToString(i) + " outside the file");

        std::string name(length, '\0');
        if (ReadFully(m_descriptor, record + 4, length, name.data()) != length ||
            ReadFully(m_descriptor, record + 4 + length, 4, field) != 4) {
            return reject("unreadable directory");
        }
        const uint32_t size = FromLittleEndian(field);
        // Members sit back to back from 8, so offset never passes directory, and directory −
        // offset cannot wrap.
        if (size > directory - offset) return reject("member " + ToString(i) + " runs into the directory");

        // Two records of one name would make the directory written back
        // after an AddFile differ from the one read, misplacing members.
        name = ToLower(name);
        if (m_members.count(name) != 0) return reject("member " + ToString(i) + " named twice");
        m_members[name] = Member{size, offset};
        m_names.push_back(name);
        offset += size;
        record += 8 + length;
    }
    m_directoryOffset = directory;
    // Every member starts out unused, and FindMember strikes names off as they are found.
    m_unused = m_names;
    return true;
}

bool GlueFile::WriteDirectory()
{
    std::string head;
    AppendLittleEndian(head, static_cast<uint32_t>(m_members.size()));
    // The cast is exact because AddFile refuses any member that would take D past UINT32_MAX.
    AppendLittleEndian(head, static_cast<uint32_t>(m_directoryOffset));
    std::string records;
    for (const std::string& name : m_names) {
        AppendLittleEndian(records, static_cast<uint32_t>(name.size()));
        records += name;
        // Every name in m_names is a key of m_members, so operator[] here only looks the name up.
        AppendLittleEndian(records, m_members[name].size);
    }
    if (!WriteFully(m_descriptor, 0, head.data(), head.size()) ||
        !WriteFully(m_descriptor, m_directoryOffset, records.data(), records.size())) {
        Log("GLUE FILE: writing the directory of " + m_name + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    return true;
}

uint64_t GlueFile::Tell()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // This position is shared by all callers of Tell, Seek and Read; ReadAt leaves it alone.
    return m_position;
}

void GlueFile::Seek(uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = offset;
}

size_t GlueFile::Read(size_t count, void* buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_descriptor < 0) return 0;
    size_t got = ReadFully(m_descriptor, m_position, count, buffer);
    // Advances by the bytes actually read, so a short read near the end leaves the position just
    // past the last byte read.
    m_position += got;
    return got;
}

size_t GlueFile::ReadAt(uint64_t offset, size_t count, void* buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_descriptor < 0) return 0;
    // The lock still orders this read against Open or Forget swapping the descriptor.
    return ReadFully(m_descriptor, offset, count, buffer);
}

bool GlueFile::Create(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Forget();
    m_name = name;
    // Read and write, so the new archive's members can be read back at once.
    m_descriptor = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (m_descriptor < 0) {
        Log("GLUE FILE: cannot create " + name + ": " + ErrorText(errno) + "\n");
        return false;
    }
    m_directoryOffset = 8;
    // The new file holds only the header, N = 0 and D = 8, with no records after it.
    return WriteDirectory();
}

bool GlueFile::AddFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The member name is the path lowered, so "Data/Server.TXT" becomes "data/server.txt". AddFile
    // refuses any other spelling of it that comes later.
    const std::string name = ToLower(path);
    if (m_descriptor < 0 || m_members.count(name) != 0) return false;

    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        Log("GLUE FILE: stat of " + path + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    // Sizes and the directory offset are 32-bit numbers in the archive.
    if (static_cast<uint64_t>(info.st_size) > UINT32_MAX - m_directoryOffset) {
        Log("GLUE FILE: " + path + " is too large for an archive member.\n");
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(info.st_size);
    int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        Log("GLUE FILE: cannot open " + path + ": " + ErrorText(errno) + "\n");
        return false;
    }

    uint64_t offset = 8;
    // The new member starts where the last one ends, which is the current D. Its bytes overwrite
    // the old directory records, and WriteDirectory writes them again past it.
    if (!m_names.empty()) {
        const Member& last = m_members[m_names.back()];
        offset = last.offset + last.size;
    }
    std::string piece(COPY_PIECE, '\0');
    uint64_t copied = 0;
    bool ok = true;
    // A 150000-byte file is copied in pieces of 65536, 65536 and 18928 bytes.
    while (ok && copied < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_PIECE, size - copied));
        size_t got = ReadFully(source, copied, want, piece.data());
        // A short read of the source, as when the file shrank after stat, ends the copy as a
        // failure.
        ok = got == want && WriteFully(m_descriptor, offset + copied, piece.data(), got);
        copied += got;
    }
    ::close(source);
    if (!ok) {
        // The copy may have overwritten the directory: put it back.
        Log("GLUE FILE: copying " + path + " into " + m_name + " failed.\n");
        WriteDirectory();
        return false;
    }

    // The member enters the maps and D moves past it only after a full copy, so a failed copy
    // leaves the directory describing the old archive.
    m_members[name] = Member{size, offset};
    m_names.push_back(name);
    m_directoryOffset += size;
    // The result says whether the new directory reached the file; the in-memory member stays
    // either way.
    return WriteDirectory();
}

bool GlueFile::FindMember(const std::string& name, uint64_t& offset, uint32_t& size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string lowered = ToLower(name);
    auto found = m_members.find(lowered);
    if (found == m_members.end()) return false;
    offset = found->second.offset;
    size = found->second.size;
    // Removes every copy of the lowered name from m_unused, and each lookup scans the whole list.
    m_unused.erase(std::remove(m_unused.begin(), m_unused.end(), lowered), m_unused.end());
    return true;
}

bool GlueFile::FindMember(const std::string& name, uint64_t& offset)
{
    uint32_t size;
    // The three-argument overload takes the lock, so this one must not take it.
    return FindMember(name, offset, size);
}

uint32_t GlueFile::GetSize(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike FindMember, a size lookup does not strike the name from m_unused.
    auto found = m_members.find(ToLower(name));
    return found == m_members.end() ? 0 : found->second.size;
}

void GlueFile::ListNames(std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    names.insert(names.end(), m_names.begin(), m_names.end());
}

bool GlueFile::ReportUnused()
{
    std::vector<std::pair<std::string, uint32_t>> unused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Names and sizes are copied under the lock and the files are written after it is
        // released, so readers are not held up by the report's disk writes.
        for (const std::string& name : m_unused) unused.emplace_back(name, m_members[name].size);
    }
    // When every member has been found, no file is written and the result is true.
    if (unused.empty()) return true;

    File list(false, false);
    bool ok = list.OpenWrite("unused.txt", 0, false, false, true) && list.WriteString("Unused files follow");
    uint64_t total = 0;
    for (size_t i = 0; ok && i < unused.size(); ++i) {
        // Entries are numbered from 0, for example "0: maps/a.png      2048 bytes".
        ok = list.WriteString(ToString(static_cast<int>(i)) + ": " + unused[i].first + "      " +
                              ToString(unused[i].second) + " bytes");
        total += unused[i].second;
    }
    // Once one write fails, ok stays false and every later write, in either file, is skipped.
    ok = ok && list.WriteString("Total bytes: " + std::to_string(total));

    File script(false, false);
    ok = ok && script.OpenWrite("del_unused.bat", 0, false, false, true) &&
         script.WriteString("REM delete unused files. Machine generated file.") && script.WriteString("mkdir unused");
    for (size_t i = 0; ok && i < unused.size(); ++i) ok = script.WriteString("move " + unused[i].first + " unused");
    if (!ok) Log("GLUE FILE: cannot write unused.txt and del_unused.bat in the current folder.\n");
    return ok;
}

bool UseGlueFile(const std::string& name, SharedPtr<GlueFile> archive)
{
    if (!archive) archive = new GlueFile();
    // The archive is opened before s_glueMutex is taken, so the disk work does not block
    // GetGlueFile. A failed open still installs the archive, but with the switch off.
    bool opened = archive->Open(name, true);
    std::lock_guard<std::mutex> lock(s_glueMutex);
    s_glueFile = archive;
    s_useGlue = opened;
    return opened;
}

SharedPtr<GlueFile> GetGlueFile()
{
    std::lock_guard<std::mutex> lock(s_glueMutex);
    return s_useGlue ? s_glueFile : nullptr;
}

void StopUsingGlueFile()
{
    std::lock_guard<std::mutex> lock(s_glueMutex);
    s_glueFile = nullptr;
    s_useGlue = false;
}

}  // namespace Kelm
