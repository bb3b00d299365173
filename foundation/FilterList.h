// Narrows a list of names to those that do (or do not) contain a pattern,
// keeping their order: how a sweep picks its files out of a listing.
#pragma once

#include <string>
#include <vector>

namespace Kelm {

// keep: removes every name that does not contain pattern anywhere; !keep:
// removes every name that does.
void FilterList(std::vector<std::string>& names, const std::string& pattern, bool keep);

}  // namespace Kelm
