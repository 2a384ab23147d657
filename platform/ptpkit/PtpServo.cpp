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
    m_farCount = 0;
    m_nearCount = 0;
}

int64_t PtpServo::Median(const int64_t* values, int count)
{
    // A handful of values: an insertion sort (GCC 12's std::sort on a small array warns of
    // bounds it never reaches).
    int64_t sorted[std::max(kSustainedSamples, kMedianLength)];
    for (int i = 0; i < count; ++i)
    {
        int at = i;
        for (; at > 0 && sorted[at - 1] > values[i]; --at)
            sorted[at] = sorted[at - 1];
        sorted[at] = values[i];
    }
    return sorted[(count - 1) / 2];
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
        if (m_farCount != 0 && (m_far[0] < 0) != (offsetNs < 0))
            m_farCount = 0;
        m_far[m_farCount++] = offsetNs;
        if (m_farCount < kSustainedSamples)
            return Output{m_state, 0, m_ppb};
        const int64_t step = Median(m_far, m_farCount);
        m_farCount = 0;
        m_nearCount = 0;
        m_state = SERVO_JUMP;
        return Output{m_state, -step, m_ppb};
    }
    m_farCount = 0;
    if (m_nearCount == kMedianLength)
    {
        std::copy(m_near + 1, m_near + kMedianLength, m_near);
        --m_nearCount;
    }
    m_near[m_nearCount++] = offsetNs;
    // Until the window is full (after a start or a step) each offset counts on its own, so the
    // loop answers the first ones at once.
    const double offset =
        static_cast<double>(m_nearCount == kMedianLength ? Median(m_near, m_nearCount) : offsetNs);
    m_integral = std::clamp(m_integral + m_ki * offset, -kMaxPpb, kMaxPpb);
    m_ppb = std::clamp(-(m_kp * offset + m_integral), -kMaxPpb, kMaxPpb);
    m_state = SERVO_LOCKED;
    return Output{m_state, 0, m_ppb};
}

}  // namespace PTPKIT
