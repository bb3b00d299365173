// A File's reading side over one archive member; see FileImplGlue.h.
#include "foundation/FileImplGlue.h"

#include <algorithm>

namespace Kelm {

FileImplGlue::FileImplGlue(const SharedPtr<GlueFile>& archive) : m_archive(archive)
{
}

bool FileImplGlue::Open(const std::string& /*root*/, const std::string& name, bool /*binary*/)
{
    m_open = false;
    m_position = 0;
    m_pieceLength = 0;
    uint32_t size = 0;
    if (!m_archive || !m_archive->FindMember(name, m_offset, size)) return false;
    m_name = name;
    m_size = size;
    m_open = true;
    return true;
}

bool FileImplGlue::NextByte(char& c)
{
    if (!m_open || m_position >= m_size) return false;
    if (m_position < m_pieceStart || m_position >= m_pieceStart + m_pieceLength) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(PIECE, m_size - m_position));
        m_pieceStart = m_position;
        m_pieceLength = m_archive->ReadAt(m_offset + m_position, want, m_piece);
        // The archive was cut short behind our back: the member ends here.
        if (m_pieceLength == 0) return false;
    }
    c = m_piece[m_position - m_pieceStart];
    ++m_position;
    return true;
}

bool FileImplGlue::GetLine(std::string& line)
{
    line.clear();
    // At most MAX_LINE_LENGTH characters are kept; the rest of an overlong
    // line is skipped up to its end, so the next call starts a new line.
    bool gotAny = false;
    char c;
    while (NextByte(c)) {
        gotAny = true;
        if (c == '\n') break;
        if (c != '\r' && line.size() < MAX_LINE_LENGTH) line += c;
    }
    return gotAny;
}

size_t FileImplGlue::Read(size_t count, void* buffer)
{
    if (!m_open || m_position >= m_size) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(count, m_size - m_position));
    size_t got = m_archive->ReadAt(m_offset + m_position, want, buffer);
    m_position += got;
    return got;
}

void FileImplGlue::Seek(uint64_t position)
{
    if (m_open) m_position = position;
}

uint64_t FileImplGlue::GetSize()
{
    return m_open ? m_size : 0;
}

}  // namespace Kelm
