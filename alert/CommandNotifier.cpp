// See CommandNotifier.h. The program is watched through a pidfd, so the
// alert thread waits for its end or its time-out in one poll, without a
// child signal handler or a busy wait.
#include "alert/CommandNotifier.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/PollSample.h"

// Send walks this list so the program inherits the daemon's environment, apart from the daemon's
// own FARVIEW_* entries.
extern char** environ;

namespace Kelm {

CommandNotifier::CommandNotifier(const std::string& command, const std::string& publicUrl, int timeoutSeconds)
    : m_publicUrl(publicUrl), m_timeoutSeconds(timeoutSeconds)
{
    // Splitting on single spaces leaves empty words where blanks repeat, and those are dropped.
    // There is no quoting, so no argument can hold a space.
    for (const std::string& word : Split(command, ' ')) {
        if (!word.empty()) m_arguments.push_back(word);
    }
}

std::vector<std::string> CommandNotifier::Facts(const AlertBatch& batch) const
{
    std::vector<std::string> facts = {"FARVIEW_MESSAGE=" + batch.Text(),
                                      "FARVIEW_COUNT=" + ToString(static_cast<unsigned>(batch.alerts.size()))};
    // A batch of zero or several alerts gets only FARVIEW_MESSAGE and FARVIEW_COUNT; the per-alert
    // variables below need exactly one alert.
    if (batch.alerts.size() != 1) return facts;
    const Alert& alert = batch.alerts.front();
    std::string state;
    std::string fault;
    // State and fault stay empty for alerts that are not status alerts, so their variables are set
    // with empty values.
    if (IsStatusAlert(alert)) GetStatusText(alert.status, state, fault, alert.routerAddress, alert.router6);
    std::string details;
    // FARVIEW_DETAILS_URL is empty when there is no public URL or the alert is a test.
    if (!m_publicUrl.empty() && alert.kind != AlertKind::TEST) details = DetailsUrl(alert, m_publicUrl);
    const std::string lines[] = {
        "FARVIEW_KIND=" + std::string(AlertKindWord(alert.kind)),
        "FARVIEW_HOST=" + alert.host,
        "FARVIEW_PORT=" + ToString(alert.port),
        "FARVIEW_STATUS=" + ToString(alert.status),
        "FARVIEW_STATE=" + state,
        "FARVIEW_FAULT=" + fault,
        "FARVIEW_ROUTER=" + RouterText(alert.status, alert.routerAddress, alert.router6),
        "FARVIEW_PREVIOUS_STATUS=" + (alert.previousStatus < 0 ? std::string() : ToString(alert.previousStatus)),
        "FARVIEW_SINCE=" + UtcText(alert.since),
        "FARVIEW_TIME=" + UtcText(alert.time),
        "FARVIEW_DETAILS_URL=" + details,
    };
    facts.insert(facts.end(), std::begin(lines), std::end(lines));
    // Only certificate alerts get FARVIEW_CERT_EXPIRES, written as the raw number.
    if (alert.kind == AlertKind::CERT) facts.push_back("FARVIEW_CERT_EXPIRES=" + std::to_string(alert.certExpires));
    return facts;
}

bool CommandNotifier::Send(const AlertBatch& batch, std::string& error)
{
    if (m_arguments.empty()) {
        error = "alert_command names no program";
        return false;
    }
    // The daemon's environment without any FARVIEW_* of its own, then the facts.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The prefix comparison covers all 8 characters of "FARVIEW_". Any such variable of the
        // daemon's is dropped, so it cannot sit beside the facts appended after it.
        if (std::strncmp(*entry, "FARVIEW_", 8) != 0) environment.push_back(*entry);
    }
    for (const std::string& fact : Facts(batch)) environment.push_back(fact);
    std::vector<char*> envp;
    // The pointers point into the strings of environment and m_arguments, so both vectors must
    // stay untouched until posix_spawn returns.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : m_arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn (not posix_spawnp) does no PATH search, so the first word must be the program's
    // path. It returns an error number itself rather than setting errno.
    int spawned = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
    if (spawned != 0) {
        error = "posix_spawn of " + m_arguments[0] + " failed: " + std::strerror(spawned);
        return false;
    }

    // If pidfd_open fails, watch is negative and ended stays true. The waitpid below then waits
    // with no time-out.
    int watch = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool ended = true;
    if (watch >= 0) {
        pollfd wait{watch, POLLIN, 0};
        int ready;
        do {
            // The pidfd becomes readable when the child ends. With the default 30 seconds the wait
            // is 30000 ms, and it restarts in full after each EINTR.
            ready = ::poll(&wait, 1, m_timeoutSeconds * 1000);
        } while (ready < 0 && errno == EINTR);
        // A poll result of 0 means the time-out passed while the child still ran.
        ended = ready > 0;
        ::close(watch);
    }
    if (!ended) {
        kill(child, SIGKILL);
        Log("ALERT: " + m_arguments[0] + " still ran after " + ToString(m_timeoutSeconds) + " s and was killed.\n");
    }
    int status = 0;
    // The child is reaped in every case, including after SIGKILL, so it never stays a zombie. The
    // wait is retried on EINTR.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        error = "the command ran longer than " + ToString(m_timeoutSeconds) + " s";
        return false;
    }
    if (WIFEXITED(status)) {
        Log("ALERT: " + m_arguments[0] + " exited with status " + ToString(WEXITSTATUS(status)) + "\n");
        if (WEXITSTATUS(status) == 0) return true;
        error = "the command exited with status " + ToString(WEXITSTATUS(status));
        return false;
    }
    // Reaching here means the child did not exit normally, so it was ended by a signal.
    error = "the command ended by signal " + ToString(WTERMSIG(status));
    Log("ALERT: " + m_arguments[0] + " " + error + "\n");
    return false;
}

}  // namespace Kelm
