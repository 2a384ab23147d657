#include "testing/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

TempFolder::TempFolder(const std::string& prefix, const std::string& parent)
{
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("TempFolder: cannot make " + pattern + ": " + std::strerror(errno));
    }
    m_Path = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}
