#include "CDateTime.h"

#include <ctime>

#include "CServerDataEngine.h"

namespace CSF
{

namespace
{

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
    m_Engine.CreateGroup("DateTime", COid(".0"), this);
}

CDateTime::~CDateTime()
{
    m_Engine.ForgetHandler(this);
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
