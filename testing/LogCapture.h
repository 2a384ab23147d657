#pragma once
// Collects the messages one log4cpp category emits while the capture lives. The category's
// priority is set to the one given (every message by default) and put back afterwards.
// Messages arrive on whichever thread logs them; every member may be called from any thread.

#include <cstddef>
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
    explicit LogCapture(const std::string& category,
                        log4cpp::Priority::Value priority = log4cpp::Priority::DEBUG);
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Messages that contain text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) != 0; }
    void Clear();

    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    log4cpp::Category& m_Category;
    log4cpp::Priority::Value m_Priority;  // the category's own, put back at the end
    mutable std::mutex m_Mutex;           // guards m_Lines
    std::vector<std::string> m_Lines;
};
