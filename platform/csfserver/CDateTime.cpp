#include "csfserver/CDateTime.h"

#include <ctime>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"

namespace CSF
{

namespace
{

// A zone name becomes a path under the zone-information folder, so it may only name a file
// there: segments of letters, digits and "._+-" joined by '/', none of them "." or "..".
class CTimeZoneValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string zone = op.Value().ToString();
        if (zone.empty() || CDateTime::IsZoneName(zone))
            return CRet(true);
        return CRet::Failure("\"" + zone + "\" is not a time-zone name (such as Europe/Zurich)");
    }
};

const CConcreteValidatorCreator<CTimeZoneValidator> s_TimeZone("csf.timeZone");

std::string FormatTime(bool local)
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (local)
        ::localtime_r(&now, &parts);
    else
        ::gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof(text), local ? "%Y-%m-%dT%H:%M:%S%z" : "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

CDateTime::CDateTime(CServerDataEngine& engine, uint64_t /*flags*/)
    : m_Engine(engine), m_Start(std::chrono::steady_clock::now())
{
    // The engine logs a schema without the table; the service then has nothing to serve.
    static_cast<void>(m_Engine.CreateGroup("DateTime", COid(".0"), this));
}

CDateTime::~CDateTime()
{
    m_Engine.ForgetHandler(this);
}

bool CDateTime::IsZoneName(const std::string& zone)
{
    if (zone.empty() || zone.size() > 128 || zone.front() == '/' || zone.back() == '/')
        return false;
    size_t start = 0;
    while (start <= zone.size())
    {
        size_t end = zone.find('/', start);
        if (end == std::string::npos)
            end = zone.size();
        std::string segment = zone.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        for (unsigned char c : segment)
            if (!std::isalnum(c) && c != '.' && c != '_' && c != '+' && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

CParam CDateTime::GetVolatileVal(const std::string& name, const COid& /*instance*/, CDataEngine& /*engine*/)
{
    if (name == "datetimeCurrentTime")
        return CParam(FormatTime(false));
    if (name == "datetimeLocalTime")
        return CParam(FormatTime(true));
    if (name == "datetimeUptime")
        return CParam(std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_Start)
                .count()));
    return ICsfHandler::GetVolatileVal(name, COid(".0"), m_Engine);
}

}  // namespace CSF
