// The glue archive against real archive files in a temporary folder: its
// layout, look-ups without regard to case, Files reading members exactly as
// they read the disk, the member's end, the unused report, damaged archives,
// and many readers at once.
#include "foundation/GlueFile.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "foundation/File.h"
#include "foundation/ListDir.h"
#include "foundation/Strings.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::CaptureLog;
using Test::FileExists;
using Test::TempDir;

// Encodes a 32-bit value as the 4 bytes of a little-endian archive field.
std::string Le(uint32_t value)
{
    std::string bytes;
    // Shifts of 0, 8, 16 and 24 take the bytes lowest first, and each char keeps the low 8 bits,
    // so Le(16) is 10 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(value >> shift);
    return bytes;
}

uint32_t LeAt(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    // Goes from the highest byte down, so each earlier byte moves 8 bits up: 10 00 00 00 gives 16.
    // at() throws if fewer than 4 bytes remain from the given position.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// Runs in a fresh temporary folder (members are named by relative paths, and
// the unused report lands in the current folder); no archive in use after.
class Glue : public ::testing::Test {
protected:
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        m_oldFolder = here;
        // The archive and its members use relative names, so every test runs with the temporary
        // folder as the working folder.
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    void TearDown() override
    {
        // Drops the archive in use so the next test starts with none, then returns to the folder
        // the test started in.
        StopUsingGlueFile();
        EXPECT_EQ(chdir(m_oldFolder.c_str()), 0);
    }

    // An archive "test.glue" of the given files, written first to the disk.
    void MakeArchive(const std::vector<std::pair<std::string, std::string>>& files)
    {
        GlueFile archive;
        ASSERT_TRUE(archive.Create("test.glue"));
        for (const auto& [name, content] : files) {
            // AddFile reads the member from the disk under the same relative name, so each file is
            // written before it is added.
            m_dir.Write(name, content);
            ASSERT_TRUE(archive.AddFile(name)) << name;
        }
    }

    TempDir m_dir;
    std::string m_oldFolder;
};

TEST_F(Glue, TwoMembersLieBackToBackBeforeTheDirectory)
{
    MakeArchive({{"one.txt", "hello"}, {"two.txt", "abc"}});
    const std::string bytes = m_dir.Read("test.glue");
    // The header is N and D, 4 bytes each. The members take 5 + 3 bytes, so the directory begins
    // at 16. Each record is a 4-byte name length, the 7-byte name and a 4-byte size: 15 bytes, 30
    // for both.
    ASSERT_EQ(bytes.size(), 16u + 2 * (4 + 7 + 4));
    EXPECT_EQ(LeAt(bytes, 0), 2u) << "N";
    EXPECT_EQ(LeAt(bytes, 4), 16u) << "D, right after the second member";
    EXPECT_EQ(bytes.substr(8, 5), "hello");
    EXPECT_EQ(bytes.substr(13, 3), "abc");
    // Records hold no offsets, only name and size. A member's offset comes from summing the sizes
    // before it, starting at 8: one.txt at 8 and two.txt at 8 + 5 = 13.
    EXPECT_EQ(bytes.substr(16), Le(7) + "one.txt" + Le(5) + Le(7) + "two.txt" + Le(3));

    GlueFile archive;
    ASSERT_TRUE(archive.Open("test.glue", true));
    uint64_t offset = 0;
    EXPECT_TRUE(archive.FindMember("one.txt", offset));
    EXPECT_EQ(offset, 8u);
    EXPECT_TRUE(archive.FindMember("two.txt", offset));
    EXPECT_EQ(offset, 13u);
    EXPECT_EQ(archive.GetSize("two.txt"), 3u);
    // A name not in the archive gives size 0.
    EXPECT_EQ(archive.GetSize("three.txt"), 0u);
    std::vector<std::string> names{"kept"};
    // ListNames appends in directory order and keeps what the vector already held.
    archive.ListNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "one.txt", "two.txt"}));

    char buffer[8] = {};
    archive.Seek(9);
    EXPECT_EQ(archive.Read(4, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "ello");
    // Read moves the position by the bytes read: 9 + 4 = 13.
    EXPECT_EQ(archive.Tell(), 13u);
    EXPECT_EQ(archive.ReadAt(13, 3, buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(archive.Tell(), 13u) << "ReadAt leaves the position alone";
    archive.Seek(bytes.size() - 2);
    // At 46 - 2 = 44 only 2 bytes remain, so asking for 8 returns 2.
    EXPECT_EQ(archive.Read(8, buffer), 2u) << "the bytes really read, not the count asked for";
}

TEST_F(Glue, EmptyArchiveIsItsHeader)
{
    GlueFile archive;
    ASSERT_TRUE(archive.Create("test.glue"));
    // With no members, the directory starts right after the 8-byte header, so D is 8 and the
    // directory is empty. UseGlueFile accepts this.
    EXPECT_EQ(m_dir.Read("test.glue"), Le(0) + Le(8));
    EXPECT_TRUE(UseGlueFile("test.glue"));
}

TEST_F(Glue, NamesAreComparedInLowerCase)
{
    MakeArchive({{"server.txt", "alpha 80\n"}});
    GlueFile archive;
    ASSERT_TRUE(archive.Open("test.glue", false));
    uint64_t offset = 0;
    // Names are stored in lower case, and the name asked for is lowered before the look-up.
    EXPECT_TRUE(archive.FindMember("Server.TXT", offset));
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(archive.GetSize("SERVER.txt"), 9u);
    // A name equal to a member's when lowered is refused as a duplicate.
    EXPECT_FALSE(archive.AddFile("SERVER.TXT")) << "already a member";

    m_dir.Write("Upper.TXT", "x");
    EXPECT_TRUE(archive.AddFile("Upper.TXT"));
    std::vector<std::string> names;
    archive.ListNames(names);
    // "Upper.TXT" is stored as "upper.txt".
    EXPECT_EQ(names, (std::vector<std::string>{"server.txt", "upper.txt"}));
    // A file missing from the disk cannot be added.
    EXPECT_FALSE(archive.AddFile("missing.txt"));
}

// What a File makes of a text file with a version header, comments, CR LF
// line ends and tokens: every value and the line count, in order.
std::vector<std::string> ReadTextTrace(bool allowGlue)
{
    // Versioned, so OpenRead takes the version first. allowGlue decides whether an archive in use
    // is searched.
    File file(true, allowGlue);
    if (!file.OpenRead("config.txt", false, false)) return {"<open failed>"};
    std::vector<std::string> trace{"version " + std::to_string(file.GetVersion())};
    std::string token;
    while (file.GetToken(token)) trace.push_back(token + " @" + std::to_string(file.GetLineNumber()));
    trace.push_back("lines " + std::to_string(file.GetLineNumber()));
    return trace;
}

// The same for binary records, with a seek back to the second value.
std::vector<std::string> ReadBinaryTrace(bool allowGlue)
{
    File file(true, allowGlue);
    if (!file.OpenRead("samples.dat", true, false)) return {"<open failed>"};
    std::vector<std::string> trace{"version " + std::to_string(file.GetVersion())};
    int integer = 0;
    unsigned word = 0;
    float real = 0;
    std::string text;
    // Reads whole records until one read fails. The && stops at the first failing value.
    while (file.GetInteger(integer) && file.GetUnsigned(word) && file.GetFloat(real) && file.ReadLine(text)) {
        trace.push_back(std::to_string(integer) + " " + std::to_string(word) + " " + std::to_string(real) + " " +
                        text);
    }
    trace.push_back(file.IsOk() ? "ok" : "at end");
    // Offset 8 lies past the 4-byte version and the first integer. ReadBytes returns the count
    // read, so a seek that lands wrong shows as a different number.
    file.Seek(8);
    char bytes[4] = {};
    trace.push_back("after seek " + std::to_string(file.ReadBytes(4, bytes)));
    return trace;
}

TEST_F(Glue, FilesReadMembersExactlyAsTheyReadTheDisk)
{
    {
        File text(true, false);
        ASSERT_TRUE(text.OpenWrite("config.txt", FILE_VERSION, false, false, true));
        text.WriteComment("// settings");
        text.WriteString("port 8080");
        text.WriteString("  name: alpha beta  ");
        File binary(true, false);
        ASSERT_TRUE(binary.OpenWrite("samples.dat", FILE_VERSION, true, false, true));
        for (int i = 0; i < 3; ++i) {
            binary.WriteInteger(-i);
            binary.WriteUnsigned(4000000000u + i);
            binary.WriteFloat(0.5f * i);
            binary.WriteString("s" + std::to_string(i));
        }
    }
    // Windows line ends and a last line without one read the same.
    m_dir.Write("config.txt", Replace(m_dir.Read("config.txt"), "\n", "\r\n") + "last 1");

    const std::vector<std::string> diskText = ReadTextTrace(false);
    const std::vector<std::string> diskBinary = ReadBinaryTrace(false);
    ASSERT_EQ(diskText.front(), "version 11");
    // Six entries: the version, three records, "at end" and the seek result.
    ASSERT_EQ(diskBinary.size(), 6u);

    GlueFile archive;
    ASSERT_TRUE(archive.Create("test.glue"));
    ASSERT_TRUE(archive.AddFile("config.txt"));
    ASSERT_TRUE(archive.AddFile("samples.dat"));
    ASSERT_TRUE(UseGlueFile("test.glue"));
    // Gone from the disk: what is read now can only come from the archive.
    ASSERT_EQ(unlink("config.txt"), 0);
    ASSERT_EQ(unlink("samples.dat"), 0);

    EXPECT_EQ(ReadTextTrace(true), diskText);
    EXPECT_EQ(ReadBinaryTrace(true), diskBinary);
    // A File not allowed to use the archive looks only at the disk, where the file no longer
    // exists.
    EXPECT_EQ(ReadTextTrace(false), std::vector<std::string>{"<open failed>"}) << "no glue allowed: the disk";
    File missing(false, true);
    // A name in neither the archive nor the disk fails to open.
    EXPECT_FALSE(missing.OpenRead("other.txt", false, false));
}

TEST_F(Glue, ReadsStopAtTheMembersEnd)
{
    // "a\r\nb" is 4 bytes with no final line end, and "second.txt" starts right after it in the
    // archive.
    MakeArchive({{"first.txt", "a\r\nb"}, {"second.txt", "c\nd\n"}, {"empty.txt", ""}});
    ASSERT_TRUE(UseGlueFile("test.glue"));

    File text(false, true);
    ASSERT_TRUE(text.OpenRead("first.txt", false, false));
    std::string line;
    std::vector<std::string> lines;
    while (text.ReadLine(line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"})) << "never the next member's lines";

    File binary(false, true);
    ASSERT_TRUE(binary.OpenRead("first.txt", true, false));
    char buffer[64];
    // The member's 4 bytes are all a read returns, even though the archive goes on past them.
    EXPECT_EQ(binary.ReadBytes(sizeof buffer, buffer), 4u);
    EXPECT_EQ(binary.ReadBytes(sizeof buffer, buffer), 0u);
    // A position beyond the member's size reads nothing.
    binary.Seek(100);
    EXPECT_EQ(binary.ReadBytes(sizeof buffer, buffer), 0u) << "past the end";

    File empty(false, true);
    ASSERT_TRUE(empty.OpenRead("empty.txt", false, false));
    EXPECT_FALSE(empty.ReadLine(line));
    int value = 0;
    File versioned(true, true);
    EXPECT_EQ(CaptureLog([&] { EXPECT_FALSE(versioned.OpenRead("empty.txt", false, false)); }),
              "empty.txt, Line 0: \nUnexpected end of file, wanted integer.\n");
    File number(false, true);
    ASSERT_TRUE(number.OpenRead("second.txt", true, false));
    EXPECT_TRUE(number.GetInteger(value));
    // second.txt is 4 bytes, "c\nd\n", so one binary integer uses it all.
    EXPECT_FALSE(number.GetInteger(value)) << "4 bytes only";
}

TEST_F(Glue, ReportUnusedListsWhatWasNeverOpened)
{
    MakeArchive({{"a.txt", "1\n"}, {"b.txt", "22\n"}, {"c.txt", "333\n"}});
    ASSERT_TRUE(UseGlueFile("test.glue"));
    File file(false, true);
    // Opening "A.TXT" marks a.txt as used, since names are matched in lower case.
    ASSERT_TRUE(file.OpenRead("A.TXT", false, false));
    ASSERT_TRUE(GetGlueFile()->ReportUnused());
    // Members never opened are numbered from 0 with their sizes, and the total is 3 + 4 = 7 bytes.
    EXPECT_EQ(m_dir.Read("unused.txt"),
              "Unused files follow\n"
              "0: b.txt      3 bytes\n"
              "1: c.txt      4 bytes\n"
              "Total bytes: 7\n");
    EXPECT_EQ(m_dir.Read("del_unused.bat"),
              "REM delete unused files. Machine generated file.\n"
              "mkdir unused\n"
              "move b.txt unused\n"
              "move c.txt unused\n");

    // Once everything has been opened there is nothing to report.
    ASSERT_EQ(unlink("unused.txt"), 0);
    File b(false, true), c(false, true);
    ASSERT_TRUE(b.OpenRead("b.txt", false, false));
    ASSERT_TRUE(c.OpenRead("c.txt", false, false));
    // With every member opened, ReportUnused still succeeds but writes no unused.txt.
    EXPECT_TRUE(GetGlueFile()->ReportUnused());
    EXPECT_FALSE(FileExists(m_dir.File("unused.txt")));
}

TEST_F(Glue, DamagedArchivesDoNotOpen)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A directory record holding name length 1, the name "x" and size 2.
    const std::string record = Le(1) + "x" + Le(2);
    // "record cut" ends its size field after one byte. "member runs into the directory" puts 8 + 3
    // = 11 past D = 10. "member size wraps" adds a size near 2^32 to one that fits. "a name twice"
    // has "X" and "x", equal once lowered. "countless members" claims 2^32 - 1 records with no
    // directory bytes.
    const Case cases[] = {
        {"empty file", ""},
        {"header cut", Le(0) + "\x08\x00"},
        {"directory inside the header", Le(0) + Le(4)},
        {"directory past the end", Le(0) + Le(100)},
        {"record missing", Le(1) + Le(8)},
        {"record cut", Le(1) + Le(10) + "hi" + Le(1) + "x" + "\x02"},
        {"huge name length", Le(1) + Le(10) + "hi" + Le(0xFFFFFFFFu) + "x" + Le(2)},
        {"name past the end", Le(1) + Le(10) + "hi" + Le(9) + "x" + Le(2)},
        {"member runs into the directory", Le(1) + Le(10) + "hi" + Le(1) + "x" + Le(3)},
        {"member size wraps", Le(2) + Le(10) + "hi" + record + Le(1) + "y" + Le(0xFFFFFFFFu)},
        {"a name twice", Le(2) + Le(10) + "hi" + Le(1) + "X" + Le(1) + Le(1) + "x" + Le(1)},
        {"countless members", Le(0xFFFFFFFFu) + Le(8)},
    };
    for (const Case& c : cases) {
        m_dir.Write("bad.glue", c.bytes);
        GlueFile archive;
        std::string log = CaptureLog([&] { EXPECT_FALSE(archive.Open("bad.glue", true)) << c.what; });
        // Every refusal is logged with the same prefix and the archive's name, followed by the
        // reason.
        EXPECT_NE(log.find("GLUE FILE: bad.glue is not an archive: "), std::string::npos) << c.what << ": " << log;
        // A failed Open leaves no members to find.
        EXPECT_EQ(archive.GetSize("x"), 0u) << c.what;
    }

    // The same shape with sound numbers opens: the checks are not too strict.
    m_dir.Write("good.glue", Le(2) + Le(10) + "hi" + Le(1) + "x" + Le(2) + Le(1) + "y" + Le(0));
    GlueFile good;
    ASSERT_TRUE(good.Open("good.glue", true));
    EXPECT_EQ(good.GetSize("x"), 2u);
    uint64_t offset = 0;
    EXPECT_TRUE(good.FindMember("y", offset));
    EXPECT_EQ(offset, 10u);
}

TEST_F(Glue, TruncatedArchivesDoNotOpenAndFilesFallBackToTheDisk)
{
    MakeArchive({{"one.txt", "first\n"}, {"two.txt", "second\n"}});
    const std::string whole = m_dir.Read("test.glue");
    // Every cut-short archive is refused, from length 0 up to one byte short of the whole.
    for (size_t length = 0; length < whole.size(); ++length) {
        m_dir.Write("cut.glue", whole.substr(0, length));
        CaptureLog([&] { EXPECT_FALSE(UseGlueFile("cut.glue")) << "cut at " << length; });
        // A failed UseGlueFile leaves no archive in use.
        EXPECT_TRUE(GetGlueFile().IsNull());
    }
    // A missing archive logs the system's error text.
    EXPECT_EQ(CaptureLog([] { EXPECT_FALSE(UseGlueFile("missing.glue")); }),
              "GLUE FILE: cannot open missing.glue: No such file or directory\n");

    // No archive in use: a File allowed to use one reads the disk.
    File file(false, true);
    // MakeArchive left two.txt on the disk, and with no archive in use the File reads it from
    // there.
    ASSERT_TRUE(file.OpenRead("two.txt", false, false));
    std::string line;
    EXPECT_TRUE(file.GetDataLine(line));
    EXPECT_EQ(line, "second");
}

TEST_F(Glue, ListDirListsTheMembersWhenAllowed)
{
    MakeArchive({{"b.txt", "1"}, {"a.txt", "2"}});
    ASSERT_TRUE(UseGlueFile("test.glue"));
    std::vector<std::string> names;
    // With an archive in use and the archive allowed, the members are listed in the order they
    // were added, and the folder is ignored.
    EXPECT_TRUE(ListDir("/no/such/folder", names, true));
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "a.txt"}));
    names.clear();
    ASSERT_TRUE(ListDir(m_dir.Path(), names, false));
    // The folder itself holds ".", "..", both member files and the archive.
    EXPECT_EQ(names.size(), 5u) << ". .. a.txt b.txt test.glue";
}

// Many Files reading members at once, and two readers interleaved on one
// thread: each sees its own member whole and in order.
TEST_F(Glue, ReadersNeverDisturbEachOther)
{
    const int MEMBERS = 4;
    std::vector<std::pair<std::string, std::string>> files;
    for (int m = 0; m < MEMBERS; ++m) {
        std::string content;
        for (int line = 0; line < 2000; ++line) content += "member " + std::to_string(m) + " line " + std::to_string(line) + "\n";
        files.emplace_back("m" + std::to_string(m) + ".txt", content);
    }
    // Four members of 2000 lines each, every line naming its member and number, so any mixing of
    // reads shows up.
    MakeArchive(files);
    ASSERT_TRUE(UseGlueFile("test.glue"));

    auto readAll = [](const std::string& name) {
        File file(false, true);
        std::string all, line;
        if (!file.OpenRead(name, false, false)) return std::string("<open failed>");
        while (file.ReadLine(line)) all += line + "\n";
        return all;
    };
    std::vector<int> wrong(MEMBERS * 2, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < MEMBERS * 2; ++r) {
        // Eight threads, two per member, each reading its member five times. wrong[r] counts the
        // reads of thread r that did not match.
        readers.emplace_back([&, r] {
            const auto& [name, content] = files[r % MEMBERS];
            for (int round = 0; round < 5; ++round) wrong[r] += readAll(name) != content;
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong, std::vector<int>(MEMBERS * 2, 0));

    File first(false, true), second(false, true);
    ASSERT_TRUE(first.OpenRead("m0.txt", false, false));
    ASSERT_TRUE(second.OpenRead("m1.txt", false, false));
    std::string a, b;
    // Alternating reads on one thread: each File keeps its own position in its own member.
    for (int line = 0; line < 2000; ++line) {
        ASSERT_TRUE(first.ReadLine(a));
        ASSERT_TRUE(second.ReadLine(b));
        ASSERT_EQ(a, "member 0 line " + std::to_string(line));
        ASSERT_EQ(b, "member 1 line " + std::to_string(line));
    }
}

}  // namespace
}  // namespace Kelm
