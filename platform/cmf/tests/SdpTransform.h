#pragma once
// sdp-transform (an outside SDP parser, installed under tools/sdp-transform) as a test oracle:
// its reading of an SDP text as path=value pairs. A program that includes it defines
// QVL_SOURCE_DIR (the top of the source tree). A missing tool fails the test; it never skips.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"

namespace Cmf
{
namespace Test
{

// sdp-transform's reading of an SDP text, as its path=value lines (tools/sdp-transform/parse.js).
class SdpTransform
{
public:
    explicit SdpTransform(const std::string& text)
    {
        const std::string oracle = std::string(QVL_SOURCE_DIR) + "/tools/sdp-transform";
        if (!std::filesystem::exists(oracle + "/node_modules/sdp-transform"))
        {
            ADD_FAILURE() << "sdp-transform is not installed in " << oracle << " (run tools/install-deps)";
            return;
        }
        TempFolder folder;
        const std::string file = folder.Path() + "/description.sdp";
        std::ofstream(file, std::ios::binary) << text;
        // Not through the command runner: under a simulated board's root it would look for node
        // and the file inside the board.
        std::string output;
        if (!ChildProcess::RunTool({"node", oracle + "/parse.js", file}, &output))
        {
            ADD_FAILURE() << "node could not run sdp-transform (run tools/install-deps)";
            return;
        }
        size_t from = 0;
        for (size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n', from))
        {
            const std::string line = output.substr(from, end - from);
            const size_t eq = line.find('=');
            m_Values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
            from = end + 1;
        }
    }

    // The value at a path; "(none)" when sdp-transform has none there.
    std::string operator[](const std::string& path) const
    {
        const auto it = m_Values.find(path);
        return it == m_Values.end() ? "(none)" : it->second;
    }
    bool Has(const std::string& path) const { return m_Values.count(path) != 0; }

    // The values under a path, by the rest of their paths.
    std::map<std::string, std::string> Under(const std::string& path) const
    {
        std::map<std::string, std::string> values;
        const std::string prefix = path + ".";
        for (auto it = m_Values.lower_bound(prefix); it != m_Values.end() && it->first.rfind(prefix, 0) == 0;
             ++it)
        {
            values[it->first.substr(prefix.size())] = it->second;
        }
        return values;
    }

    // How many entries the array at a path has.
    size_t Count(const std::string& path) const
    {
        size_t n = 0;
        while (!Under(path + "." + std::to_string(n)).empty())
        {
            ++n;
        }
        return n;
    }

private:
    std::map<std::string, std::string> m_Values;
};

}  // namespace Test
}  // namespace Cmf
