// A configuration file kept as a map from key to value, one "key value" line
// per entry under the version header:
//
//     // fv.cfg
//     // File version follows on next line.
//     11
//
//     port 8080
//
// Keys are case-sensitive; later lines win; a value keeps its inner blanks.
// The keys are also kept in the order read, repeats included, so a checker
// can tell a misspelt or doubled key.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Kelm {

class ConfigFile {
public:
    virtual ~ConfigFile() = default;

    // False when the file is missing or has no version line; what was stored
    // before stays.
    bool Load(const std::string& filename);
    // The same rules over a whole file already in memory, without the
    // reader's cut of long lines. False when the first data line is not a
    // version number (a file without its header): then nothing is read.
    bool Parse(const std::string& text);
    bool Save(const std::string& filename);

    bool Exists(const std::string& key) const;
    std::string GetValue(const std::string& key) const;  // "" when absent
    float GetFloat(const std::string& key) const;        // atof of the value, 0 when absent
    void Set(const std::string& key, const std::string& value);
    void Erase(const std::string& key);
    void Clear();

    // Every key Load read, in file order, a key given twice twice.
    const std::vector<std::string>& GetKeysRead() const { return m_keysRead; }

private:
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_keysRead;
};

}  // namespace Kelm
