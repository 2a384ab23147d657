/*
 * Sets the fan by work mode, rpm or percentage, each converted to a duty for the same PWM
 * register, so the last call wins. The percentage is read back from that register, whichever way
 * it was set.
 */
#include "drivers/FanControlHal.h"

#include <cmath>

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned REG_FAN_PWM = 0x90140;
constexpr unsigned DUTY_MAX = 1023;
constexpr unsigned PERCENT_MAX = 100;
}  // namespace

// Duties out of 1023, roughly 10, 25, 40, 50, 75 and 100 %. Modes 1 and 5 must stay: at() throws
// without them.
const std::map<FanControlHal::FanWorkMode_e, unsigned> FanControlHal::m_FanSpeed = {
    {FAN_WORK_MODE_0, 103}, {FAN_WORK_MODE_1, 256}, {FAN_WORK_MODE_2, 410},
    {FAN_WORK_MODE_3, 512}, {FAN_WORK_MODE_4, 768}, {FAN_WORK_MODE_5, 1023},
};

FanControlHal::FanControlHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("quorvale.FanControlHal")), m_Adapter(adapter)
{
}

void FanControlHal::SetFanSpeed(FanWorkMode_e mode)
{
    m_Adapter.Write(REG_FAN_PWM, GetFanRegisterValue(mode));
}

// An unlisted mode gets mode 1's duty, 256.
unsigned FanControlHal::GetFanRegisterValue(FanWorkMode_e mode)
{
    auto it = m_FanSpeed.find(mode);
    return it != m_FanSpeed.end() ? it->second : m_FanSpeed.at(FAN_WORK_MODE_1);
}

// A bare number selects this overload and counts as rpm.
void FanControlHal::SetFanSpeed(unsigned rpm)
{
    m_Adapter.Write(REG_FAN_PWM, GetFanRegisterValue(rpm));
}

unsigned FanControlHal::GetFanRegisterValue(unsigned rpm)
{
    // The fan's curve: about 8659 rpm per 1024 duty steps, offset 399.3 rpm.
    const double duty = (rpm + 399.3) * 1024.0 / 8659.0;
    // Compares with 1024 because the cast truncates: 8259 rpm still gives 1023, 8260 is clamped.
    // 4000 rpm gives 520, and 0 rpm gives 47.
    if (duty >= DUTY_MAX + 1.0)
    {
        m_Log.warn("GetFanRegisterValue(): %u rpm is beyond the fan's range, duty %u", rpm, DUTY_MAX);
        return DUTY_MAX;
    }
    return static_cast<unsigned>(duty);
}

void FanControlHal::SetFanSpeedManual(unsigned percent)
{
    if (percent > PERCENT_MAX)
    {
        m_Log.warn("SetFanSpeedManual(): %u %% is beyond %u %%, full speed", percent, PERCENT_MAX);
        percent = PERCENT_MAX;
    }
    const double full = m_FanSpeed.at(FAN_WORK_MODE_5);
    // 50 % is 511.5, rounded to 512, which reads back as 50.
    m_Adapter.Write(REG_FAN_PWM, static_cast<unsigned>(std::llround(full * percent / 100.0)));
}

unsigned FanControlHal::GetFanSpeedPercentage()
{
    const double full = m_FanSpeed.at(FAN_WORK_MODE_5);
    return static_cast<unsigned>(std::llround(m_Adapter.Read(REG_FAN_PWM) * 100.0 / full));
}
