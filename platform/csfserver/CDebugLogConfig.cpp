#include "csfserver/CDebugLogConfig.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "xp/CFs.h"
#include "xp/CRootDir.h"

namespace CSF
{
namespace
{

const std::string FILE_NAME_KEY = ".fileName";

log4cpp::Category& DebugLogConfigLog()
{
    return log4cpp::Category::getInstance("qvl.csfserver.CDebugLogConfig");
}

std::string Trim(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
    {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "${NAME}" as log4cpp expands it when it reads the file: the environment first, then a
// property defined on an earlier line; unknown names give nothing, an unclosed "${" stays.
std::string Substitute(const std::string& value, const std::map<std::string, std::string>& properties)
{
    std::string result;
    size_t left = 0;
    for (size_t open = value.find("${"); open != std::string::npos; open = value.find("${", left))
    {
        result += value.substr(left, open - left);
        const size_t close = value.find('}', open + 2);
        if (close == std::string::npos)
        {
            left = open;
            break;
        }
        const std::string name = value.substr(open + 2, close - open - 2);
        if (name == "${")
        {
            result += "${";
        }
        else if (const char* env = std::getenv(name.c_str()))
        {
            result += env;
        }
        else if (auto it = properties.find(name); it != properties.end())
        {
            result += it->second;
        }
        left = close + 1;
    }
    return result + value.substr(left);
}

// The log files a configuration names ("/dev/stdout" and "/dev/stderr" excepted), as log4cpp
// will open them. log4cpp opens every appender's "fileName" on the host as written, so to root
// them (rooted) the names are replaced by their places under the board root before log4cpp sees
// the text. The line rules are log4cpp's: '#' ends the line's content, the key is what stands
// before the first '=', "log4cpp." or "log4j." in front of a key is dropped, and the first
// definition of a key wins. False with a reason when, rooted, a file name cannot be placed inside
// the root, or a file appender names no file (log4cpp would then invent one in the working folder).
bool ScanFileNames(const std::string& text, bool rooting, std::string& rooted,
                   std::vector<std::string>& files, std::string& reason)
{
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> appenderTypes;
    std::set<std::string> appendersWithFile;
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
    {
        const std::string content = line.substr(0, line.find('#'));
        const size_t eq = content.find('=');
        if (eq == std::string::npos)
        {
            out << line << '\n';
            continue;
        }
        std::string key = Trim(content.substr(0, eq));
        const std::string value = Substitute(Trim(content.substr(eq + 1)), properties);
        const std::string head = key.substr(0, key.find('.'));
        if (key.find('.') != std::string::npos && (head == "log4cpp" || head == "log4j"))
        {
            key = key.substr(head.size() + 1);
        }
        properties.emplace(key, value);

        const bool appenderKey = key.rfind("appender.", 0) == 0;
        const std::string appender = appenderKey ? key.substr(9) : std::string();
        if (appenderKey && appender.find('.') == std::string::npos)
        {
            appenderTypes.emplace(appender, value);
        }
        if (!appenderKey || key.size() <= 9 + FILE_NAME_KEY.size() ||
            key.compare(key.size() - FILE_NAME_KEY.size(), FILE_NAME_KEY.size(), FILE_NAME_KEY) != 0)
        {
            out << line << '\n';
            continue;
        }
        appendersWithFile.insert(appender.substr(0, appender.size() - FILE_NAME_KEY.size()));
        // The process's own standard streams are the same on any board.
        if (value == "/dev/stdout" || value == "/dev/stderr")
        {
            out << line << '\n';
            continue;
        }
        if (!rooting)
        {
            files.push_back(value);
            out << line << '\n';
            continue;
        }
        std::string hostPath;
        if (!XP::CRootDir::Resolve(value, hostPath))
        {
            reason = "file name \"" + value + "\" of " + key + " is not inside the board root";
            return false;
        }
        // log4cpp would cut the name at a '#' and expand a "${" once more.
        if (hostPath.find('#') != std::string::npos || hostPath.find("${") != std::string::npos)
        {
            reason = "board root path " + hostPath + " cannot be written in a log4cpp file";
            return false;
        }
        files.push_back(hostPath);
        out << "log4cpp." << key << '=' << hostPath << '\n';
    }
    for (const auto& [name, type] : appenderTypes)
    {
        // log4cpp knows an appender type by the last dotted word ("org.apache.log4j.FileAppender").
        const std::string kind = type.substr(type.find_last_of('.') + 1);
        const bool writesFile =
            kind == "FileAppender" || kind == "RollingFileAppender" || kind == "DailyRollingFileAppender";
        if (rooting && writesFile && appendersWithFile.count(name) == 0)
        {
            reason = "file appender " + name + " names no fileName";
            return false;
        }
    }
    rooted = out.str();
    return true;
}

// Log files are readable by the owner and the group only: they name the unit's peers and
// settings. log4cpp creates a file readable by everyone, so each one is made (or brought in
// line) before log4cpp opens it; a file that cannot be made is left to log4cpp to report.
// Returns the files it could not bring in line, for the log.
std::vector<std::string> PrepareLogFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& file : files)
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0)
        {
            continue;
        }
        struct stat info
        {
        };
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0137) != 0 &&
            ::fchmod(fd, info.st_mode & 0640) != 0)
        {
            failed.push_back(file + ": " + std::strerror(errno));
        }
        ::close(fd);
    }
    return failed;
}

// Files that log4cpp makes later (a rolled-over file) get the same mode.
void SetFileModes()
{
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* category : *categories)
    {
        for (log4cpp::Appender* appender : category->getAllAppenders())
        {
            if (auto* file = dynamic_cast<log4cpp::FileAppender*>(appender))
            {
                file->setMode(0640);
            }
        }
    }
}

// Hands a configuration text to log4cpp, which reads configurations only by file name: an
// anonymous memory file stands in, so nothing is written anywhere.
void ConfigureFromText(const std::string& text)
{
    const int fd = ::memfd_create("qvl-log4cpp", MFD_CLOEXEC);
    if (fd < 0)
    {
        throw std::runtime_error("no memory file for the rewritten configuration");
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            throw std::runtime_error("cannot write the rewritten configuration");
        }
        done += static_cast<size_t>(n);
    }
    log4cpp::PropertyConfigurator::configure("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

CDebugLogConfig::CDebugLogConfig(const std::string& path) : CDebugLogConfig(path, Policy_t()) {}

CDebugLogConfig::CDebugLogConfig(const std::string& path, const Policy_t& policy)
{
    const bool rooted = policy.rootFileAppenders;
    std::string hostPath;
    std::string reason;
    std::string text;
    std::string rootedText;
    bool ready = false;
    std::vector<std::string> files;
    if (!XP::CRootDir::Resolve(path, hostPath) || !XP::CFs::FsNodeExists(path))
    {
        reason = "no such file";
    }
    else if (!XP::CFs::ReadFile(path, text))
    {
        reason = "cannot read it";
    }
    else
    {
        ready = ScanFileNames(text, rooted, rootedText, files, reason);
    }
    if (ready)
    {
        try
        {
            const std::vector<std::string> loose = PrepareLogFiles(files);
            if (rooted)
            {
                ConfigureFromText(rootedText);
            }
            else
            {
                log4cpp::PropertyConfigurator::configure(hostPath);
            }
            SetFileModes();
            m_Loaded = true;
            for (const std::string& failure : loose)
            {
                DebugLogConfigLog().warn("CDebugLogConfig(): cannot make the log file private: %s",
                                         failure.c_str());
            }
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
    DebugLogConfigLog().warn("CDebugLogConfig(): cannot load %s (%s), logging to the console at info level",
                             path.c_str(), reason.c_str());
}

CDebugLogConfig::~CDebugLogConfig() = default;

}  // namespace CSF
