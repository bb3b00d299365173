// See CheckTargets.h.
#include "tests/support/CheckTargets.h"

#include <cstdlib>

namespace Kelm::Test {

CheckTargets::CheckTargets()
{
    // Runs the script under python3 with the temporary folder, where it writes ports.json and
    // requests.log and where CaFile looks for ca.pem.
    m_process = std::make_unique<Daemon>(Daemon::Options{
        .arguments = {std::string(FARVIEW_SOURCE_DIR) + "/tests/support/check_targets.py", m_folder.Path()},
        .binary = "/usr/bin/python3"});
    // ports.json appearing is the readiness signal; the script gets 60 s to set up its listeners.
    m_ready = WaitUntil([&] { return FileExists(m_folder.File("ports.json")); }, std::chrono::seconds(60));
    if (m_ready) m_ports = ReadFile(m_folder.File("ports.json"));
}

int CheckTargets::Port(const std::string& label) const
{
    // Reads the number after "label": ; a label that is missing gives 0.
    const std::string key = "\"" + label + "\": ";
    const size_t at = m_ports.find(key);
    return at == std::string::npos ? 0 : std::atoi(m_ports.c_str() + at + key.size());
}

std::string CheckTargets::Requests() const
{
    return FileExists(m_folder.File("requests.log")) ? ReadFile(m_folder.File("requests.log")) : "";
}

}  // namespace Kelm::Test
