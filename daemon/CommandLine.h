// The daemon's command line. The first argument is the HTTP port, as it
// always was, written as digits only and from 1 to 65535; besides it there
// are four options, each alone:
//
//     farview --check-config   reads fv.cfg, says what it found and the first
//                              error; exit status 0 or 1
//     farview --test-alert     sends a test alert through every configured
//                              channel, says how each went; exit status 0
//                              only when every one delivered
//     farview --help           the usage, the options and the environment
//     farview --version        the version
//
// Any other first argument ("-h", "abc", "0", "70000", "--nope"), and any
// second argument at all ("8080 --nope", "--help x"), prints the usage line
// on standard error and exits with status 2 before anything starts: a
// mistyped option never becomes a daemon on a port nobody chose.
#pragma once

#include <string>
#include <vector>

namespace Kelm {

enum class DaemonMode { RUN, CHECK_CONFIG, TEST_ALERT, HELP, VERSION, USAGE };

constexpr const char* USAGE_LINE = "usage: farview [PORT | --check-config | --test-alert | --help | --version]\n";

DaemonMode ModeOfArguments(int argc, char** argv);

// What --help and --version print.
std::string HelpText();
std::string VersionText();

// What fv.cfg holds, a line each, then "fv.cfg is fine." or the first error;
// true when there was no error. Secrets (the password hash, the SMTP
// password) are never shown.
bool CheckConfig(std::vector<std::string>& lines);

// The exit status of --test-alert, after printing a line per channel.
int RunTestAlert();

}  // namespace Kelm
