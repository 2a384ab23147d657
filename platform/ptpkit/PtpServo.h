#pragma once
// The proportional-integral servo that keeps the slave's clock on the master: the first offset
// steps the clock, later ones steer its rate. Once stepped, the clock steps again only on a
// sustained offset: kSustainedSamples offsets in a row beyond the step threshold, all of one
// sign, and then by their median. Offsets beyond the threshold that are not sustained (a late
// time stamp, a stalled thread, a late Delay_Req that swings the next offset the other way)
// neither step nor steer, and the lock holds through them. The loop steers on the median of the
// last kMedianLength offsets within the threshold (once it has that many since the last step),
// so one outlier below it moves the rate by no more than its neighbours do.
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
    // A locked clock steps again beyond this, when sustained.
    static constexpr int64_t kStepThresholdNs = 1000000;
    // Offsets beyond the threshold, in a row and of one sign, that step a stepped clock again:
    // half a second at the profile's eight Sync messages a second, longer than a stalled
    // receive thread's backlog.
    static constexpr int kSustainedSamples = 4;
    // The offsets within the threshold whose median the loop steers on.
    static constexpr int kMedianLength = 3;
    // The rate correction is held within +-500 ppm.
    static constexpr double kMaxPpb = 500000.0;

    PtpServo();

    // The time between samples, in seconds (2^logSyncInterval of the master).
    void SetInterval(double seconds);
    // One offset from the master (positive: the clock is ahead).
    Output Sample(int64_t offsetNs);
    // Forgets the samples and the outliers; the rate correction stays where it is.
    void Reset();

    State_e GetState() const { return m_state; }

private:
    // The median of the first `count` values (the lower of the two middle ones for an even
    // count).
    static int64_t Median(const int64_t* values, int count);

    State_e m_state = SERVO_UNLOCKED;
    double m_kp = 0.0;
    double m_ki = 0.0;
    double m_integral = 0.0;  // the rate difference learnt so far, ppb
    double m_ppb = 0.0;
    // The offsets beyond the step threshold in a row, all of one sign (a sign change starts
    // the run again).
    int64_t m_far[kSustainedSamples] = {};
    int m_farCount = 0;
    // The last offsets within the threshold, oldest first.
    int64_t m_near[kMedianLength] = {};
    int m_nearCount = 0;
};

}  // namespace PTPKIT
