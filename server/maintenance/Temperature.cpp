#include "maintenance/Temperature.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cmath>
#include <limits>

#include "csf/CServerDataEngine.h"
#include "xp/Str.h"

namespace
{
const char* const TEMPERATURE_GROUP = "Temps";
const char* const READING = "tempReading";
}  // namespace

Temperature::Temperature(CSF::CServerDataEngine& engine, XP::CSchedule& schedule)
    : m_Engine(engine),
      m_Schedule(schedule),
      m_Sensor(SENSOR_FILE),
      m_Instance(".0"),
      m_Log(log4cpp::Category::getInstance("qvl.Temperature"))
{
    // Refused only for a group the schema lacks; the engine logs it.
    static_cast<void>(m_Engine.CreateGroup(TEMPERATURE_GROUP, m_Instance, this));
    m_Timer = m_Schedule.AddEvent(XP::MakeFunctor(&Temperature::UpdateTemp, this), UPDATE_INTERVAL_MS, true);
}

Temperature::~Temperature()
{
    m_Timer.Cancel();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Subscribers.clear();
}

size_t Temperature::Subscribe(const Subscriber_t& subscriber)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Subscribers.push_back(subscriber);
    return m_Subscribers.size();
}

size_t Temperature::Unsubscribe(const Subscriber_t& subscriber)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = std::find(m_Subscribers.begin(), m_Subscribers.end(), subscriber);
    if (it != m_Subscribers.end())
    {
        m_Subscribers.erase(it);
    }
    return m_Subscribers.size();
}

short Temperature::ToReading(double celsius)
{
    const double hundredths = std::trunc(celsius * 100.0);
    // Converting a value outside the 32-bit range is undefined; only a file that holds no
    // ADC code gets there.
    if (!(hundredths >= std::numeric_limits<int32_t>::min() &&
          hundredths <= std::numeric_limits<int32_t>::max()))
    {
        return 0;
    }
    return static_cast<short>(static_cast<int32_t>(hundredths));
}

void Temperature::UpdateTemp()
{
    const short reading = ToReading(m_Sensor.GetTempValue());
    // A refused status write is logged by the engine; the subscribers get the reading all the same.
    static_cast<void>(m_Engine.UpdateVar(READING, m_Instance, XP::Str::ToStr(reading)));
    Deliver(reading);
}

void Temperature::Deliver(short reading)
{
    std::vector<Subscriber_t> subscribers;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        subscribers = m_Subscribers;
    }
    // The most recently subscribed first (XP::CDelegate would call them in the other order).
    for (auto it = subscribers.rbegin(); it != subscribers.rend(); ++it)
    {
        (*it)(reading);
    }
}
