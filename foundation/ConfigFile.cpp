/*
 * Reads and writes the key-value settings file with File, in text mode under the root folder. Load
 * and Parse fill the same map and read-order list, Save writes the map back, and the getters read
 * from it.
 */
#include "foundation/ConfigFile.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "foundation/File.h"
#include "foundation/Strings.h"
#include "foundation/Tokeniser.h"

namespace Kelm {

bool ConfigFile::Load(const std::string& filename)
{
    // Versioned and never read from the glue archive: OpenRead takes the first data line as the
    // version, whatever it holds, and fails only when the file is missing or has no data line.
    File file(true, false);
    if (!file.OpenRead(filename, false, true)) return false;

    std::string line;
    while (file.GetDataLine(line)) {
        std::string key;
        Tokeniser tokeniser;
        // What Tokenise leaves of the line after taking the key becomes the value. A repeated key
        // overwrites its map entry but is listed again.
        if (tokeniser.Tokenise(line, key) && !key.empty()) {
            Set(key, line);
            m_keysRead.push_back(key);
        }
    }
    return true;
}

bool ConfigFile::Parse(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    bool versionSeen = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Trim(line);
        if (File::IsCommentOrEmpty(line)) continue;
        if (!versionSeen) {
            // Comment and blank lines were skipped above, so this is the first data line. It is
            // checked but not kept.
            if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
            versionSeen = true;
            continue;
        }
        std::string key;
        Tokeniser tokeniser;
        if (tokeniser.Tokenise(line, key) && !key.empty()) {
            Set(key, line);
            m_keysRead.push_back(key);
        }
    }
    return versionSeen;
}

bool ConfigFile::Save(const std::string& filename)
{
    File file(true, true);
    if (!file.OpenWrite(filename, FILE_VERSION, false, true, true)) {
        file.ReportError("Couldn't open config file for writing.");
        return false;
    }
    // The map iterates in key order, so a saved file lists keys sorted, not as they were read. A
    // failed write stops the loop, leaving the lines before it written.
    for (const auto& [key, value] : m_values) {
        if (!file.WriteString(key + " " + value)) return false;
    }
    return true;
}

bool ConfigFile::Exists(const std::string& key) const
{
    return m_values.count(key) != 0;
}

std::string ConfigFile::GetValue(const std::string& key) const
{
    auto found = m_values.find(key);
    return found == m_values.end() ? std::string() : found->second;
}

float ConfigFile::GetFloat(const std::string& key) const
{
    auto found = m_values.find(key);
    return found == m_values.end() ? 0.0f : static_cast<float>(std::atof(found->second.c_str()));
}

void ConfigFile::Set(const std::string& key, const std::string& value)
{
    if (key.empty()) return;
    m_values[key] = value;
}

void ConfigFile::Erase(const std::string& key)
{
    m_values.erase(key);
}

void ConfigFile::Clear()
{
    m_values.clear();
    m_keysRead.clear();
}

}  // namespace Kelm
