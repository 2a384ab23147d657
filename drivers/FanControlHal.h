#pragma once
// The fan's PWM duty register (0 to 1023), set from a work mode, a speed or a percentage.
// A speed or percentage beyond the fan's range gets full duty (1023) and one warning line:
// the register's upper bits are not the duty's, and more than full speed is a full-speed
// request.

#include <map>

#include "drivers/IMemAdapter.h"

namespace log4cpp
{
class Category;
}

class FanControlHal
{
public:
    enum FanWorkMode_e : int
    {
        FAN_WORK_MODE_0 = 0,
        FAN_WORK_MODE_1 = 1,
        FAN_WORK_MODE_2 = 2,
        FAN_WORK_MODE_3 = 3,
        FAN_WORK_MODE_4 = 4,
        FAN_WORK_MODE_5 = 5,
    };

    explicit FanControlHal(IMemAdapter& adapter);

    void SetFanSpeed(FanWorkMode_e mode);
    unsigned GetFanRegisterValue(FanWorkMode_e mode);
    void SetFanSpeed(unsigned rpm);
    unsigned GetFanRegisterValue(unsigned rpm);
    void SetFanSpeedManual(unsigned percent);
    unsigned GetFanSpeedPercentage();

private:
    static const std::map<FanWorkMode_e, unsigned> m_FanSpeed;

    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
