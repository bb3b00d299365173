// A client's text in a log line: ordinary text byte for byte, control
// characters escaped so that no text can end its line or forge another.
#include "foundation/Log.h"

#include <gtest/gtest.h>

namespace Kelm {
namespace {

TEST(ShownInLog, ControlCharactersAreEscapedAndNothingElse)
{
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"ordinary form fields", "name=alpha.example&dayFrom=1&submit=Get+Report", "name=alpha.example&dayFrom=1&submit=Get+Report"},
        {"percent escapes stay escaped", "name=a%0Ab%20c", "name=a%0Ab%20c"},
        {"backslash, quotes, UTF-8 and Latin-1 bytes stay", "a\\n \"q\" caf\xc3\xa9 \xe9", "a\\n \"q\" caf\xc3\xa9 \xe9"},
        {"a line end cannot forge a line", "x\nHTTP SERVER: forged\r\n", "x\\nHTTP SERVER: forged\\r\\n"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL, other controls and DEL", std::string("a\0b\x01\x1b[31m\x7f", 10), "a\\x00b\\x01\\x1b[31m\\x7f"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownInLog(c.text), c.shown) << c.name;
}

}  // namespace
}  // namespace Kelm
