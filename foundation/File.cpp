/*
 * Gives the program's files one reader and writer. Reading goes through the FileImpl chosen at
 * construction, while writing uses a stdio stream that OpenWrite opens for itself. Text and binary
 * mode share the Get and Write calls: text values are data lines parsed with atoi, strtoul or
 * atof, and binary values are raw little-endian words. The token readers take words from a saved
 * remainder of the current data line.
 */
#include "foundation/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/FileImplGlue.h"
#include "foundation/GlueFile.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// This prefix goes before every name opened with useRoot. SetRoot ends it with the separator, so
// "data" becomes "data/".
std::string s_root;  // set, if ever, before threads start

// Byte 0 is the lowest, so {0x01, 0x02, 0, 0} gives 0x0201, which is 513, on any host.
uint32_t FromLittleEndian(const unsigned char bytes[4])
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void ToLittleEndian(uint32_t value, unsigned char bytes[4])
{
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

// ---------------------------------------------------------------- FileImplStd

FileImplStd::~FileImplStd()
{
    if (m_stream) std::fclose(m_stream);
}

bool FileImplStd::Open(const std::string& root, const std::string& name, bool binary)
{
    if (m_stream) std::fclose(m_stream);
    m_stream = std::fopen((root + name).c_str(), binary ? "rb" : "r");
    return m_stream != nullptr;
}

bool FileImplStd::GetLine(std::string& line)
{
    line.clear();
    if (m_stream == nullptr || std::feof(m_stream)) return false;

    // At most MAX_LINE_LENGTH characters are kept; the rest of an overlong
    // line is skipped up to its end, so the next call starts a new line.
    bool gotAny = false;
    int c;
    while ((c = std::getc(m_stream)) != EOF) {
        gotAny = true;
        if (c == '\n') break;
        if (line.size() < MAX_LINE_LENGTH) line += static_cast<char>(c);
    }
    // A last line without a line end is still returned, and only a read that finds no byte at all
    // means the end. Only a trailing '\r' is dropped.
    if (!gotAny) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

size_t FileImplStd::Read(size_t count, void* buffer)
{
    if (m_stream == nullptr || std::feof(m_stream)) return 0;
    return std::fread(buffer, 1, count, m_stream);
}

void FileImplStd::Seek(uint64_t position)
{
    if (m_stream == nullptr) return;
    // Clears the end-of-file flag; without this, Read would keep returning 0 after seeking back
    // from the end.
    std::clearerr(m_stream);
    fseeko(m_stream, static_cast<off_t>(position), SEEK_SET);
}

// ----------------------------------------------------------------------- File

File::File(bool hasVersion, bool allowGlue) : m_hasVersion(hasVersion), m_tokeniser(&m_ownTokeniser)
{
    SharedPtr<GlueFile> archive = allowGlue ? GetGlueFile() : nullptr;
    if (archive) {
        m_impl = new FileImplGlue(archive);
    } else {
        m_impl = new FileImplStd();
    }
}

File::~File()
{
    Close();
}

void File::SetRoot(const std::string& dir, char separator)
{
    s_root = dir;
    if (!s_root.empty() && s_root.back() != separator) s_root += separator;
}

std::string File::GetRoot()
{
    return s_root;
}

bool File::OpenRead(const std::string& name, bool binary, bool useRoot)
{
    m_name = name;
    m_binary = binary;
    m_atEnd = false;
    m_currentLine.clear();
    // On failure m_atEnd stays set, so ReadLine and ReadBytes return nothing until a later open
    // succeeds.
    if (!m_impl->Open(useRoot ? s_root : std::string(), name, binary)) {
        m_atEnd = true;
        return false;
    }
    return ReadVersion();
}

bool File::ReadVersion()
{
    m_version = 0;
    // Unversioned files report version 0. A versioned text file takes its first data line as the
    // version, and one with no data line fails to open.
    if (!m_hasVersion) return true;
    return GetInteger(m_version);
}

bool File::OpenWrite(const std::string& name, int version, bool binary, bool useRoot, bool truncate)
{
    Close();
    m_name = name;
    m_binary = binary;
    std::string path = (useRoot ? s_root : std::string()) + name;
    // O_CLOEXEC keeps the descriptor out of child processes. Without truncate, writes go after
    // what the file already holds.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int descriptor = ::open(path.c_str(), flags, 0664);
    if (descriptor < 0) return false;
    m_output = ::fdopen(descriptor, "w");
    if (m_output == nullptr) {
        ::close(descriptor);
        return false;
    }
    if (!m_hasVersion) return true;
    if (binary) return WriteInteger(version);
    // The text header is the bare file name as a comment, a comment line, the version and a blank
    // line, so ReadVersion finds the version as the first data line.
    return WriteLine("// " + StripPath(name)) && WriteLine("// File version follows on next line.") &&
           WriteLine(ToString(version)) && WriteLine("");
}

void File::Close()
{
    if (m_output) {
        std::fclose(m_output);
        m_output = nullptr;
    }
}

bool File::Sync()
{
    if (m_output == nullptr) return false;
    // ferror is sticky, so a write that failed at any time since the open makes this false even
    // when the flush succeeds.
    if (std::fflush(m_output) != 0 || std::ferror(m_output)) return false;
    return ::fsync(::fileno(m_output)) == 0;
}

bool File::ReadLine(std::string& line)
{
    if (m_atEnd) return false;
    // Binary strings end at a zero byte, as WriteString writes them. Bytes that run into the end
    // without one are dropped and the call returns false.
    if (m_binary) {
        line.clear();
        char c;
        while (ReadBytes(1, &c) == 1) {
            if (c == '\0') return true;
            line += c;
        }
        m_atEnd = true;
        return false;
    }
    if (!m_impl->GetLine(line)) return false;
    ++m_lineNumber;
    return true;
}

bool File::IsCommentOrEmpty(const std::string& trimmedLine)
{
    // The line must already be trimmed: "  // x" counts only after Trim, and "//" later in a line
    // never does.
    return trimmedLine.empty() || (trimmedLine.size() >= 2 && trimmedLine[0] == '/' && trimmedLine[1] == '/');
}

bool File::GetDataLine(std::string& line)
{
    std::string working;
    while (ReadLine(working)) {
        Trim(working);
        if (!IsCommentOrEmpty(working)) {
            line = working;
            return true;
        }
    }
    return false;
}

bool File::ReadRaw(uint32_t& value)
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    size_t got = ReadBytes(4, bytes);
    // A short read marks the end, so later binary reads stop. The bytes that did arrive still
    // count, with the missing high bytes zero, so a lone 0x10 gives 16.
    if (got < 4) m_atEnd = true;
    value = FromLittleEndian(bytes);
    return got > 0;
}

bool File::GetInteger(int& value)
{
    if (m_binary) {
        uint32_t raw;
        if (!ReadRaw(raw)) return false;
        value = static_cast<int>(raw);
        return true;
    }
    std::string line;
    if (!GetDataLine(line)) {
        ReportError("Unexpected end of file, wanted integer.");
        return false;
    }
    // atoi gives 0 for a line that is not a number, so only a missing line fails.
    value = std::atoi(line.c_str());
    return true;
}

bool File::GetUnsigned(unsigned& value)
{
    if (m_binary) {
        uint32_t raw;
        if (!ReadRaw(raw)) return false;
        value = raw;
        return true;
    }
    std::string line;
    if (!GetDataLine(line)) {
        ReportError("Unexpected end of file, wanted integer.");
        return false;
    }
    value = static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 10));
    return true;
}

bool File::GetFloat(float& value)
{
    if (m_binary) {
        uint32_t raw;
        if (!ReadRaw(raw)) return false;
        std::memcpy(&value, &raw, sizeof value);
        return true;
    }
    std::string line;
    if (!GetDataLine(line)) return false;
    value = static_cast<float>(std::atof(line.c_str()));
    return true;
}

bool File::GetToken(std::string& token)
{
    // m_currentLine holds what is left of the current data line, so tokens run on across lines,
    // and the next data line is read only once it is used up.
    if (m_currentLine.empty() && !GetDataLine(m_currentLine)) return false;
    return m_tokeniser->Tokenise(m_currentLine, token);
}

bool File::GetIntToken(int& value)
{
    std::string token;
    if (!GetToken(token)) return false;
    value = std::atoi(token.c_str());
    return true;
}

bool File::GetFloatToken(float& value)
{
    std::string token;
    if (!GetToken(token)) return false;
    value = static_cast<float>(std::atof(token.c_str()));
    return true;
}

bool File::FindToken(const std::string& word)
{
    std::string token;
    // Every token up to and including the match is consumed; when there is no match, every token
    // to the end of the file is.
    while (GetToken(token)) {
        if (token == word) return true;
    }
    return false;
}

bool File::WriteLine(const std::string& text)
{
    if (m_output == nullptr) return false;
    // Each line is flushed at once, so it has reached the system by the time this returns.
    bool ok = std::fwrite(text.data(), 1, text.size(), m_output) == text.size() &&
              std::fputc('\n', m_output) != EOF && std::fflush(m_output) == 0;
    ++m_lineNumber;
    return ok;
}

bool File::WriteRaw(uint32_t value)
{
    if (m_output == nullptr) return false;
    unsigned char bytes[4];
    ToLittleEndian(value, bytes);
    return std::fwrite(bytes, 1, 4, m_output) == 4;
}

bool File::WriteString(const std::string& text)
{
    if (m_output == nullptr) return false;
    if (!m_binary) return WriteLine(text);
    // size() + 1 includes the terminating zero byte that the binary ReadLine stops at.
    return std::fwrite(text.c_str(), 1, text.size() + 1, m_output) == text.size() + 1;
}

bool File::WriteInteger(int value)
{
    if (m_output == nullptr) return false;
    return m_binary ? WriteRaw(static_cast<uint32_t>(value)) : WriteLine(ToString(value));
}

bool File::WriteUnsigned(unsigned value)
{
    if (m_output == nullptr) return false;
    return m_binary ? WriteRaw(value) : WriteLine(ToString(value));
}

bool File::WriteFloat(float value)
{
    if (m_output == nullptr) return false;
    if (!m_binary) {
        // The stream default: six significant digits, no trailing zeros.
        char buffer[32];
        // For example, 0.5 is written as "0.5" and 1234567 as "1.23457e+06". Binary mode keeps the
        // exact bits.
        std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
        return WriteLine(buffer);
    }
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return WriteRaw(raw);
}

bool File::WriteComment(const std::string& text)
{
    // Binary files have no comment lines, so nothing is written. In text mode the text is written
    // as given, and readers skip it only if it begins with "//".
    if (m_binary) return true;
    return WriteString(text);
}

bool File::WriteBytes(const void* buffer, size_t count)
{
    if (m_output == nullptr) return false;
    return std::fwrite(buffer, 1, count, m_output) == count;
}

void File::ReportError(const std::string& message) const
{
    // m_lineNumber counts the text lines read or written so far.
    Log(m_name + ", Line " + ToString(m_lineNumber) + ": \n" + message + "\n");
}

size_t File::ReadBytes(size_t count, void* buffer)
{
    if (m_atEnd) return 0;
    return m_impl->Read(count, buffer);
}

void File::Seek(uint64_t position)
{
    m_impl->Seek(position);
}

}  // namespace Kelm
