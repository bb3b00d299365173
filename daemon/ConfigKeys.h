// The keys fv.cfg may hold, in one table: `farview --check-config` refuses a
// key that is not in it (naming the nearest one that is) and a key given
// twice, and the daemon logs them at start-up but keeps going. A setting
// that is read anywhere gets its line in the table, or every file that uses
// it is called wrong.
#pragma once

#include <string>
#include <vector>

#include "foundation/ConfigFile.h"

namespace Kelm {

// The known keys, in alphabetical order.
const std::vector<std::string>& KnownConfigKeys();

// The known key nearest to key (fewest letters added, removed or changed),
// or "" when none is near enough to be a slip of the keyboard. A key holding
// a tab ("listen<TAB>127.0.0.1", one token to the reader) is judged by what
// comes before it.
std::string NearestConfigKey(const std::string& key);

// The sentence for a key that is not known:
// "alert_webhok: unknown key; did you mean alert_webhook?".
std::string UnknownKeyProblem(const std::string& key);

// One sentence per key that is not known or given more than once, in file
// order: "alert_webhok: unknown key; did you mean alert_webhook?",
// "port: given more than once; the last line counts."
std::vector<std::string> ConfigKeyProblems(const ConfigFile& config);

}  // namespace Kelm
