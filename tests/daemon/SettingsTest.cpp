// The settings read from fv.cfg and the command line, by a table of files.
#include "daemon/Settings.h"

#include <gtest/gtest.h>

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
        folder.Write("fv.cfg", std::string("// fv.cfg\n// File version follows on next line.\n11\n\n") + each.config);
        ConfigFile config;
        config.Load(folder.File("fv.cfg"));
        std::vector<std::string> argumentTexts = {"farview"};
        for (const std::string& argument : each.arguments) argumentTexts.push_back(argument);
        std::vector<char*> argv;
        for (std::string& text : argumentTexts) argv.push_back(text.data());

        Settings settings = ReadSettings(config, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(settings.http.port, each.port);
        EXPECT_EQ(settings.http.listenAddress, each.listen);
        EXPECT_EQ(settings.http.login.user, each.user);
        EXPECT_EQ(settings.http.login.passwordHash, each.passwordHash);
        EXPECT_EQ(settings.http.login.IsOn(), !each.passwordHash.empty());
        EXPECT_EQ(settings.http.hostNames, each.hostNames);
    }
}

}  // namespace
}  // namespace Kelm
