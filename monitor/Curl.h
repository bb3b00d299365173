// libcurl set up once for the whole process: the HTTP checks and the alerts
// share it.
#pragma once

namespace Kelm {

// Makes libcurl ready for use by any thread; call once while the process
// still has one thread (it is also done on first use).
void InitialiseCurl();

}  // namespace Kelm
