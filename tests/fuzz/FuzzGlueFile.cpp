// libFuzzer target for the glue archive reader.
//
// The input is an archive file. When it opens, every member must lie inside
// the input, and a File reading it (bytes, then text lines) must get exactly
// the member's bytes and stop at its end. Then a small file is added to a
// copy opened for update, and the copy must reopen with every old member
// unchanged and the new one readable. Anything else stops the harness
// (abort); the sanitizers catch reads out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/File.h"
#include "foundation/GlueFile.h"
#include "foundation/Locations.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using Kelm::File;
using Kelm::GlueFile;
using Kelm::SharedPtr;

std::string s_folder;  // ends with "/"

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_glue_file: %s\n", what);
        std::abort();
    }
}

void WriteFile(const std::string& path, const void* bytes, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr, "cannot write a scratch file");
    if (size > 0) Check(std::fwrite(bytes, 1, size, file) == size, "cannot write a scratch file");
    std::fclose(file);
}

void RemoveFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(s_folder, ignored);
}

// The member's bytes as a File reads them, and its text lines' total length.
std::string ReadMember(const std::string& name, size_t& textBytes, size_t& lines)
{
    File binary(false, true);
    Check(binary.OpenRead(name, true, false), "a listed member does not open");
    std::string bytes;
    char piece[977];
    for (size_t got; (got = binary.ReadBytes(sizeof piece, piece)) > 0;) bytes.append(piece, got);

    File text(false, true);
    Check(text.OpenRead(name, false, false), "a listed member does not open as text");
    textBytes = 0;
    lines = 0;
    std::string line;
    while (text.ReadLine(line)) {
        textBytes += line.size();
        Check(++lines <= bytes.size(), "more lines than bytes: reading past the member");
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/farview-fuzz-glue-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "cannot make a folder");
    s_folder = std::string(pattern) + "/";
    std::atexit(RemoveFolder);
    WriteFile(s_folder + "added.txt", "added 1\nadded 2\n", 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = s_folder + "input.glue";
    WriteFile(path, data, size);
    SharedPtr<GlueFile> archive(new GlueFile());
    if (!Kelm::UseGlueFile(path, archive)) return 0;

    std::vector<std::string> names;
    archive->ListNames(names);
    std::vector<std::string> contents;
    for (const std::string& name : names) {
        uint64_t offset = 0;
        uint32_t memberSize = 0;
        Check(archive->FindMember(name, offset, memberSize), "a listed member is not found");
        Check(offset >= 8 && offset <= size && memberSize <= size - offset, "a member outside the archive");
        Check(archive->GetSize(name) == memberSize, "two sizes for one member");
        size_t textBytes = 0, lines = 0;
        std::string bytes = ReadMember(name, textBytes, lines);
        Check(bytes == std::string(reinterpret_cast<const char*>(data) + offset, memberSize),
              "a member reads other bytes than its own");
        Check(textBytes <= memberSize, "text lines longer than the member");
        contents.push_back(bytes);
    }
    Kelm::StopUsingGlueFile();

    // The same archive, grown by one member.
    SharedPtr<GlueFile> update(new GlueFile());
    Check(update->Open(path, false), "an archive that opened read only does not open for update");
    const std::string added = s_folder + "added.txt";
    if (!update->AddFile(added)) return 0;
    update = nullptr;
    SharedPtr<GlueFile> grown(new GlueFile());
    Check(Kelm::UseGlueFile(path, grown), "the grown archive does not open");
    std::vector<std::string> grownNames;
    grown->ListNames(grownNames);
    Check(grownNames.size() == names.size() + 1, "the grown archive lost or gained members");
    for (size_t i = 0; i < names.size(); ++i) {
        size_t textBytes = 0, lines = 0;
        Check(grownNames[i] == names[i], "a member changed its name or place");
        Check(ReadMember(names[i], textBytes, lines) == contents[i], "a member changed when another was added");
    }
    size_t textBytes = 0, lines = 0;
    Check(ReadMember(grownNames.back(), textBytes, lines) == "added 1\nadded 2\n", "the added member reads wrong");
    Check(lines == 2, "the added member's lines");
    Kelm::StopUsingGlueFile();
    return 0;
}
