#include "ptpkit/PtpServo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace PTPKIT
{

PtpServo::PtpServo()
{
    SetInterval(0.125);
}

void PtpServo::SetInterval(double seconds)
{
    // ppb per ns of offset: 0.7 * T^-0.3 proportional, 0.3 * T^0.4 integral, so each sample
    // corrects 0.7 * T^0.7 of the offset at once (capped at 0.7) and learns 0.3 * T^1.4 of it
    // as rate (capped at 0.3): a well-damped loop at every interval from 1/128 s to 16 s.
    m_kp = std::min(0.7 * std::pow(seconds, -0.3), 0.7 / seconds);
    m_ki = std::min(0.3 * std::pow(seconds, 0.4), 0.3 / seconds);
}

void PtpServo::Reset()
{
    m_state = SERVO_UNLOCKED;
    m_farSamples = 0;
}

PtpServo::Output PtpServo::Sample(int64_t offsetNs)
{
    const int64_t magnitude = std::llabs(offsetNs);
    if (m_state == SERVO_UNLOCKED)
    {
        m_state = SERVO_JUMP;
        if (magnitude > kFirstStepNs)
            return Output{m_state, -offsetNs, m_ppb};
    }
    else if (magnitude > kStepThresholdNs)
    {
        if (++m_farSamples < 2)
            return Output{m_state, 0, m_ppb};
        m_farSamples = 0;
        m_state = SERVO_JUMP;
        return Output{m_state, -offsetNs, m_ppb};
    }
    m_farSamples = 0;
    const double offset = static_cast<double>(offsetNs);
    m_integral = std::clamp(m_integral + m_ki * offset, -kMaxPpb, kMaxPpb);
    m_ppb = std::clamp(-(m_kp * offset + m_integral), -kMaxPpb, kMaxPpb);
    m_state = SERVO_LOCKED;
    return Output{m_state, 0, m_ppb};
}

}  // namespace PTPKIT
