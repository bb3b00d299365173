// The settings read from fv.cfg and the command line, by a table of files.
#include "daemon/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "daemon/ConfigKeys.h"

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

TEST(Settings, TableOfConfigurations)
{
    struct Case {
        const char* config;  // the lines after the version header
        std::vector<std::string> arguments;
        int port;
        std::string listen;
        std::string user;
        std::string passwordHash;
        std::vector<std::string> hostNames;
    };
    // Worked cases: "port 8081" with argument "9000" gives 9000, so a command-line port wins over
    // the file; "port 8081.7" gives 8081; "Listen" and "PASSWORD_HASH" are ignored, so keys are
    // case-sensitive; hostnames are split on commas and whitespace, and empty items are dropped.
    const Case cases[] = {
        {"", {}, 8080, "", "admin", "", {}},
        {"port 8081\n", {"9000"}, 9000, "", "admin", "", {}},
        {"port 8081.7\nlisten 127.0.0.1\n", {}, 8081, "127.0.0.1", "admin", "", {}},
        {"listen ::1\n", {}, 8080, "::1", "admin", "", {}},
        {"password_hash $6$salt$abc/def.\n", {}, 8080, "", "admin", "$6$salt$abc/def.", {}},
        {"user operator\npassword_hash $y$j9T$salt$hash\n", {}, 8080, "", "operator", "$y$j9T$salt$hash", {}},
        {"user\n", {}, 8080, "", "admin", "", {}},  // an empty name keeps the default
        {"hostnames farview.example.org\n", {}, 8080, "", "admin", "", {"farview.example.org"}},
        {"hostnames a.example, b.example\tc.example,,\n", {}, 8080, "", "admin", "", {"a.example", "b.example", "c.example"}},
        {"Listen 10.0.0.1\nPASSWORD_HASH x\n", {}, 8080, "", "admin", "", {}},  // keys are case-sensitive
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.config);
        Kelm::Test::TempDir folder;
        // Each case's lines follow a version header ("11"), so Load reads them as the body of a
        // current-format file.
        folder.Write("fv.cfg", std::string("// fv.cfg\n// File version follows on next line.\n11\n\n") + each.config);
        ConfigFile config;
        config.Load(folder.File("fv.cfg"));
        // argv[0] is the program name, and the case's arguments follow it, as ReadSettings would
        // see them from main.
        std::vector<std::string> argumentTexts = {"farview"};
        for (const std::string& argument : each.arguments) argumentTexts.push_back(argument);
        std::vector<char*> argv;
        // The pointers point into argumentTexts' own buffers, so argumentTexts must outlive argv
        // and must not grow while argv is used.
        for (std::string& text : argumentTexts) argv.push_back(text.data());

        Settings settings = ReadSettings(config, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(settings.http.port, each.port);
        EXPECT_EQ(settings.http.listenAddress, each.listen);
        EXPECT_EQ(settings.http.login.user, each.user);
        EXPECT_EQ(settings.http.login.passwordHash, each.passwordHash);
        // The login is on only when a password hash is set, so every case with an empty hash
        // expects it off.
        EXPECT_EQ(settings.http.login.IsOn(), !each.passwordHash.empty());
        EXPECT_EQ(settings.http.hostNames, each.hostNames);
    }
}

// Every key the programs read from fv.cfg is in the table of known keys,
// or --check-config would call a correct file wrong.
TEST(Settings, EveryKeyReadIsKnown)
{
    // Captures the key from string-literal calls of these three readers. A key built at run time,
    // or read through any other call, is not seen.
    static const std::regex READ("(?:GetValue|Exists|GetFloat)\\(\"([a-z0-9_]+)\"\\)");
    const std::vector<std::string>& known = KnownConfigKeys();
    size_t found = 0;
    // Walks the whole source tree but only reads program .cpp files: tests, build output and
    // benchmarks are skipped.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FARVIEW_SOURCE_DIR)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".cpp" || path.find("/tests/") != std::string::npos ||
            path.find("/build") != std::string::npos || path.find("/bench/") != std::string::npos) {
            continue;
        }
        const std::string text = Kelm::Test::ReadFile(path);
        for (std::sregex_iterator at(text.begin(), text.end(), READ), end; at != end; ++at) {
            ++found;
            EXPECT_NE(std::find(known.begin(), known.end(), (*at)[1].str()), known.end())
                << (*at)[1] << " is read in " << path << " but not in daemon/ConfigKeys.cpp";
        }
    }
    // Without this check, a pattern that matched nothing would pass the loop above with no
    // failures.
    EXPECT_GT(found, 10u) << "the reads were found";
    // A near typo maps to the closest known key, and a case difference maps to the lowercase key.
    // A word with no close key gives an empty string.
    EXPECT_EQ(NearestConfigKey("alert_webhok"), "alert_webhook");
    EXPECT_EQ(NearestConfigKey("PORT"), "port");
    EXPECT_EQ(NearestConfigKey("frobnicate"), "");
}

}  // namespace
}  // namespace Kelm
