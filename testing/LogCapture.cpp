/*
 * Attaches itself to a category as an appender, stores each message under a mutex, and on
 * destruction detaches before restoring the priority.
 */
#include "testing/LogCapture.h"

#include <algorithm>

LogCapture::LogCapture(const std::string& category, log4cpp::Priority::Value priority)
    : log4cpp::AppenderSkeleton("capture." + category), m_Category(log4cpp::Category::getInstance(category))
{
    // Read before it is overwritten, for the destructor to restore.
    m_Priority = m_Category.getPriority();
    m_Category.setPriority(priority);
    // Passing a reference leaves ownership here; log4cpp would delete an appender given by
    // pointer.
    m_Category.addAppender(*this);
}

LogCapture::~LogCapture()
{
    m_Category.removeAppender(this);
    m_Category.setPriority(m_Priority);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
}

size_t LogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::count_if(m_Lines.begin(), m_Lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.clear();
}

void LogCapture::_append(const log4cpp::LoggingEvent& event)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.push_back(event.message);
}
