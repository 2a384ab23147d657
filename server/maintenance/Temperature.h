#pragma once
// The SoC temperature: read every UPDATE_INTERVAL_MS on the main schedule, published in
// hundredths of a degree Celsius as tempReading (group "Temps", ".0") and passed, as the same
// signed 16-bit number, to every subscriber, the most recently subscribed first.
//
// Errors: a sensor file that is missing or unreadable gives readings of 0 (AmsControl logs it
// once); no reading is refused. A temperature whose reading does not fit a 32-bit integer
// (a file holding no ADC code) reads as 0 too.
//
// Threads: readings and subscriber calls run on the main schedule. Subscribe and Unsubscribe
// may come from any thread; a subscriber removed while a reading is being delivered on
// another thread may still receive that one reading, so an owner unsubscribes before it goes
// and only while the schedule does not run (or from the schedule itself).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "maintenance/AmsControl.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CServerDataEngine;
}
namespace log4cpp
{
class Category;
}

class Temperature : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    using Subscriber_t = XP::CFunctor<void(short)>;

    static constexpr const char* SENSOR_FILE = "/sys/bus/iio/devices/iio:device0/in_temp7_raw";
    static constexpr uint32_t UPDATE_INTERVAL_MS = 5000;

    Temperature(CSF::CServerDataEngine& engine, XP::CSchedule& schedule);
    ~Temperature() override;

    // Returns the number of subscribers after the change. Unsubscribe removes the first
    // subscriber equal to the functor (see XP::CFunctor); an unknown one is ignored.
    size_t Subscribe(const Subscriber_t& subscriber);
    size_t Unsubscribe(const Subscriber_t& subscriber);

    // The published reading of a temperature in degrees Celsius: hundredths, truncated toward
    // zero, narrowed to 16 bits.
    static short ToReading(double celsius);

private:
    friend class TemperatureTestPeer;

    void UpdateTemp();
    void Deliver(short reading);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_Timer;
    std::mutex m_Mutex;                       // guards m_Subscribers
    std::vector<Subscriber_t> m_Subscribers;  // in subscription order
    AmsControl m_Sensor;
    const CSF::COid m_Instance;
    log4cpp::Category& m_Log;  // "qvl.Temperature"
};
