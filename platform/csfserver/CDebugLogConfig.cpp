#include "CDebugLogConfig.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <iostream>

#include "CFs.h"
#include "CRootDir.h"

namespace CSF
{

CDebugLogConfig::CDebugLogConfig(const std::string& path)
{
    std::string hostPath;
    std::string reason;
    if (!XP::CRootDir::Resolve(path, hostPath) || !XP::CFs::FsNodeExists(path))
    {
        reason = "no such file";
    }
    else
    {
        try
        {
            log4cpp::PropertyConfigurator::configure(hostPath);
            m_Loaded = true;
        }
        catch (const std::exception& e)  // log4cpp reports a bad file only by throwing
        {
            reason = e.what();
        }
    }
    if (m_Loaded)
        return;
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("console", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%d{%H:%M:%S.%l} %p %c: %m%n");
    appender->setLayout(layout);
    root.addAppender(appender);  // the category owns it
    root.setPriority(log4cpp::Priority::INFO);
    log4cpp::Category::getInstance("csf.CDebugLogConfig")
        .warn("CDebugLogConfig: cannot load %s (%s), logging to the console at info level", path.c_str(),
              reason.c_str());
}

CDebugLogConfig::~CDebugLogConfig() = default;

}  // namespace CSF
