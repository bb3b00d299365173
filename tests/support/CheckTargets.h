// The check tests' web servers (check_targets.py) as a child process: one
// plain HTTP listener and five HTTPS listeners whose certificates come from
// a test CA made for the run (see the script for what each serves).
#pragma once

#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace Kelm::Test {

class CheckTargets {
public:
    CheckTargets();
    // Whether every listener is up (the script wrote its ports).
    bool IsReady() const { return m_ready; }
    // "http", "good", "soon", "expired", "untrusted" or "wrongname".
    int Port(const std::string& label) const;
    // The test CA, to trust through check_ca_file.
    std::string CaFile() const { return m_folder.File("ca.pem"); }
    // Every request so far, one "path<TAB>user agent" line each.
    std::string Requests() const;

private:
    TempDir m_folder;
    std::unique_ptr<Daemon> m_process;
    std::string m_ports;
    bool m_ready = false;
};

}  // namespace Kelm::Test
