/*
 * Lets a test check what a driver logged. Construction attaches the object to the named category
 * and lowers the threshold to DEBUG, each event's text is then stored in order, and destruction
 * undoes both steps. One mutex guards the stored lines, so logging threads and the test can use
 * them together.
 */
#pragma once
// Collects the messages one log4cpp category emits while the capture lives.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

class LogCapture : public log4cpp::AppenderSkeleton
{
public:
    explicit LogCapture(const std::string& category)
        : log4cpp::AppenderSkeleton("capture." + category),
          m_Category(log4cpp::Category::getInstance(category))
    {
        m_Priority = m_Category.getPriority();
        m_Category.setPriority(log4cpp::Priority::DEBUG);
        // Passing a reference leaves ownership with the test; log4cpp would delete an appender
        // handed over as a pointer.
        m_Category.addAppender(*this);
    }
    ~LogCapture() override
    {
        m_Category.removeAppender(this);
        m_Category.setPriority(m_Priority);
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    // Counts matching lines, so a text that occurs twice in one line counts once.
    size_t Count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::count_if(m_Lines.begin(), m_Lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    bool Contains(const std::string& text) const { return Count(text) != 0; }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }

    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Stores the bare message with no layout applied, so tests can compare the exact text.
        m_Lines.push_back(event.message);
    }

private:
    log4cpp::Category& m_Category;
    log4cpp::Priority::Value m_Priority;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};
