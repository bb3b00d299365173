// Pattern filter over a list of names; see FilterList.h.
#include "foundation/FilterList.h"

#include <algorithm>

#include "foundation/Strings.h"

namespace Kelm {

void FilterList(std::vector<std::string>& names, const std::string& pattern, bool keep)
{
    auto goes = [&](const std::string& name) { return Contains(name, pattern) != keep; };
    names.erase(std::remove_if(names.begin(), names.end(), goes), names.end());
}

}  // namespace Kelm
