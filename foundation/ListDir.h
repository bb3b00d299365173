// The names in a folder, for sweeps over it (the chart cleaner). Names are
// lower-cased, as the programs compare file names without regard to case,
// and "." and ".." are listed like any other entry.
#pragma once

#include <string>
#include <vector>

namespace Kelm {

// Appends the name of every entry of folder, in the order the system gives
// them, lower-cased. With allowGlue and an archive in use (GlueFile.h), the
// archive's member names instead. False, with names unchanged, when the
// folder cannot be opened.
bool ListDir(const std::string& folder, std::vector<std::string>& names, bool allowGlue);

// The same from the folder itself, each name as it is spelt: the name to
// open, stat or delete the entry by.
bool ListDirAsSpelt(const std::string& folder, std::vector<std::string>& names);

}  // namespace Kelm
