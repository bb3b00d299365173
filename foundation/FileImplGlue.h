// Reads one member of the glue archive for a File, as FileImplStd reads a
// file on the disk: text lines (every "\r" dropped, at most MAX_LINE_LENGTH
// characters kept), raw bytes, and seeks from the member's start.
//
// Each reader keeps its own position inside its member and reads at
// explicit offsets, so a reader paused on one member never moves another
// reader, on this thread or any other; the archive's own position is not
// used and nothing needs restoring when a reader goes away. Reads stop at
// the member's end: GetLine fails there and Read returns the bytes that
// were really there, so the File reading loops end.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/File.h"
#include "foundation/GlueFile.h"

namespace Kelm {

class FileImplGlue : public FileImpl {
public:
    explicit FileImplGlue(const SharedPtr<GlueFile>& archive);

    // root and binary do not matter: members are found by name alone.
    bool Open(const std::string& root, const std::string& name, bool binary) override;
    bool GetLine(std::string& line) override;
    size_t Read(size_t count, void* buffer) override;
    void Seek(uint64_t position) override;
    uint64_t GetSize() override;

private:
    bool NextByte(char& c);

    // Bytes are fetched in pieces of this size for GetLine.
    static constexpr size_t PIECE = 4096;

    const SharedPtr<GlueFile> m_archive;
    std::string m_name;
    bool m_open = false;
    uint64_t m_offset = 0;    // the member's start in the archive
    uint64_t m_size = 0;      // the member's size
    uint64_t m_position = 0;  // next byte to read, from the member's start
    // Bytes [m_pieceStart, m_pieceStart + m_pieceLength) of the member.
    uint64_t m_pieceStart = 0;
    size_t m_pieceLength = 0;
    char m_piece[PIECE];
};

}  // namespace Kelm
