// The JSON writer: keys in the order they were set, compact text, and any
// bytes a text from outside holds turned into valid JSON.
#include "foundation/Json.h"

#include <gtest/gtest.h>

namespace Kelm {
namespace {

TEST(Json, TextsOfAnyBytesBecomeValidJson)
{
    const struct {
        const char* name;
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "alpha.example.com", "\"alpha.example.com\""},
        {"quote and backslash", "we\"ird\\name", "\"we\\\"ird\\\\name\""},
        {"line end and tab", "a\nb\tc", "\"a\\nb\\tc\""},
        {"other control characters", std::string("a\x01" "b\0c", 5), "\"a\\u0001b\\u0000c\""},
        {"valid UTF-8 passes through", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a stray byte becomes U+FFFD", "a\xe9z", "\"a\xef\xbf\xbdz\""},
        {"a cut sequence becomes U+FFFD", "a\xe2\x82", "\"a\xef\xbf\xbd\""},
        {"DEL stays", "a\x7f", "\"a\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.name;
}

TEST(Json, ObjectsKeepTheirKeyOrderAndAreCompact)
{
    Json server = {{"host", "alpha"}, {"port", 80}, {"last_poll", nullptr}, {"fault", ""}};
    server["status"] = 2;
    EXPECT_EQ(JsonText(server), "{\"host\":\"alpha\",\"port\":80,\"last_poll\":null,\"fault\":\"\",\"status\":2}");
    EXPECT_EQ(JsonText(Json::array()), "[]");
}

}  // namespace
}  // namespace Kelm
