// Farview Client: opens the daemon's server list page in the user's browser.
// It reads the daemon's HTTP port from the same fv.cfg the daemon reads (the
// app folder), prints exactly two lines and always exits 0; it never talks to
// the daemon itself. `--help` and `--version` print and exit 0; any other
// argument prints the usage line and exits 2 without opening anything.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/ConfigFile.h"
#include "foundation/Locations.h"
#include "foundation/Strings.h"
#include "launcher/LaunchServices.h"

namespace Kelm {
const char* const ApplicationName = "Farview Client";
}

namespace {

constexpr int DEFAULT_PORT = 8080;

constexpr const char* USAGE_LINE = "usage: farview-client [--help | --version]\n";

constexpr const char* HELP_TEXT =
    "\n"
    "Opens the Farview server list in your browser, on the port of fv.cfg\n"
    "(else 8080), and prints the address and how the opening went.\n"
    "\n"
    "Options:\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Environment:\n"
    "  FARVIEW_APP_DIR  the folder of fv.cfg\n"
    "  BROWSER          the program that opens the address (default xdg-open)\n";

// The configuration reader reports damaged files on standard output; here
// those reports go to standard error, so standard output keeps exactly the
// launcher's two lines.
void LoadConfigQuietly(Kelm::ConfigFile& config, const std::string& path)
{
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    config.Load(path);
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace Kelm;
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0) {
            std::printf("%s%s", USAGE_LINE, HELP_TEXT);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("farview-client %s\n", FARVIEW_VERSION);
            return 0;
        }
        std::fputs(USAGE_LINE, stderr);
        return 2;
    }
    ConfigFile config;
    LoadConfigQuietly(config, GetAppFolder() + "fv.cfg");

    int port = DEFAULT_PORT;
    if (config.Exists("port")) port = TruncateToInt(config.GetFloat("port"));

    std::string url = "http://localhost:" + ToString(port) + "/index.html";
    LaunchURL(url.c_str());
    return 0;
}
