#include "maintenance/AmsControl.h"

#include <log4cpp/Category.hh>

#include <cmath>

#include "xp/Str.h"

namespace
{
// The transfer function of the system monitor's temperature channel.
constexpr double CODE_SCALE = 509.314;
constexpr double CODE_OFFSET = -280.23;
constexpr double CODE_RANGE_INVERSE = 1.0 / 65536.0;  // exact: a power of two
}  // namespace

AmsControl::AmsControl(const std::string& path)
    : m_File(path, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING),
      m_Log(log4cpp::Category::getInstance("quorvale.amscontrol"))
{
    m_Log.debug("AmsControl init...");
    if (!m_File.IsValid())
    {
        m_Log.error("%s() open %s failed", "AmsControl", path.c_str());
    }
}

double AmsControl::RawToCelsius(double raw)
{
    return std::fma(raw * CODE_SCALE, CODE_RANGE_INVERSE, CODE_OFFSET);
}

double AmsControl::GetTempValue()
{
    if (!m_File.IsValid() || !m_File.Seek(0))
    {
        return 0.0;
    }
    const int64_t size = m_File.GetSize();
    if (size < 0 || size > MAX_FILE_SIZE)
    {
        return 0.0;
    }
    // sysfs reports a page for every attribute; the read returns what the driver wrote.
    char buffer[MAX_FILE_SIZE];
    const ssize_t length = m_File.Read(buffer, static_cast<size_t>(size));
    if (length < 0)
    {
        return 0.0;
    }
    return RawToCelsius(XP::Str::FromStr<double>(std::string(buffer, static_cast<size_t>(length))));
}
