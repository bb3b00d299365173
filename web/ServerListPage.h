// The index page: every listed server with its state, fault and the time it
// has been in that state, and the links to add and delete servers.
#pragma once

#include <cstddef>
#include <string>

namespace Kelm {

// Lists up to this many servers are small enough to be made on the HTTP
// front end's own thread (TryServerListPage); longer ones go to a worker.
constexpr size_t QUICK_LIST_SERVERS = 200;

std::string ServerListPage();

// The same page when it can be made at once and cheaply: the registry free
// (not being saved or read, which may take a disk's time), and at most
// QUICK_LIST_SERVERS servers listed. False, having waited for nothing,
// otherwise. The page made last on the calling thread is given again while
// the second, the servers listed and every server's state are the same: the
// list is asked for far more often than any of them changes.
bool TryServerListPage(std::string& page);

}  // namespace Kelm
