#pragma once
// The date and time service: the "DateTime" group. datetimeTimeZone is stored for the server
// root, which applies it to the system; the clock variables are read live.

#include <chrono>
#include <cstdint>
#include <string>

#include "csf/ICsfHandler.h"

namespace CSF
{

class CServerDataEngine;

class CDateTime : public ICsfHandler
{
public:
    // flags: reserved for optional clock variables; all ones publishes every one.
    CDateTime(CServerDataEngine& engine, uint64_t flags);
    ~CDateTime() override;
    CDateTime(const CDateTime&) = delete;
    CDateTime& operator=(const CDateTime&) = delete;

    CParam GetVolatileVal(const std::string& name, const COid& instance, CDataEngine& engine) override;

    // A name that is a file below the zone-information folder ("Europe/Zurich", "UTC"):
    // clients can write no other into datetimeTimeZone.
    static bool IsZoneName(const std::string& zone);

private:
    CServerDataEngine& m_Engine;
    std::chrono::steady_clock::time_point m_Start;
};

}  // namespace CSF
