#pragma once
// The proportional-integral servo that keeps the slave's clock on the master: the first offset
// steps the clock, later ones steer its rate. An offset beyond the step threshold steps again,
// but only when the next sample confirms it: one late time stamp (the receive thread was not
// scheduled) would otherwise throw a locked clock off by its own delay.
//
// The gains follow the Sync interval (the proportional part takes about a sixth of the offset
// per sample, the integral part follows the rate difference), so the loop settles in a few
// seconds at any interval.
//
// Not thread-safe: its owner serialises the calls.

#include <cstdint>

namespace PTPKIT
{

class PtpServo
{
public:
    enum State_e
    {
        SERVO_UNLOCKED,  // no sample yet, or reset
        SERVO_JUMP,      // the clock has just been stepped
        SERVO_LOCKED,    // steering the rate
    };

    struct Output
    {
        State_e state = SERVO_UNLOCKED;
        int64_t stepNs = 0;  // step the clock by this much (0: no step)
        double ppb = 0.0;    // the rate to give the clock
    };

    // The first offset steps only beyond this; the clock is never stepped for less.
    static constexpr int64_t kFirstStepNs = 20000;
    // A locked clock steps again beyond this.
    static constexpr int64_t kStepThresholdNs = 1000000;
    // The rate correction is held within +-500 ppm.
    static constexpr double kMaxPpb = 500000.0;

    PtpServo();

    // The time between samples, in seconds (2^logSyncInterval of the master).
    void SetInterval(double seconds);
    // One offset from the master (positive: the clock is ahead).
    Output Sample(int64_t offsetNs);
    // Forgets the samples; the rate correction stays where it is.
    void Reset();

    State_e GetState() const { return m_state; }

private:
    State_e m_state = SERVO_UNLOCKED;
    double m_kp = 0.0;
    double m_ki = 0.0;
    double m_integral = 0.0;  // the rate difference learnt so far, ppb
    double m_ppb = 0.0;
    int m_farSamples = 0;  // consecutive offsets beyond the step threshold
};

}  // namespace PTPKIT
