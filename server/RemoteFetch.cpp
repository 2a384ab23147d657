/*
 * Fetches one file from several alternative URLs at once and keeps the first copy that arrives
 * complete. Start() checks the location, queues one record for each URL and runs a thread for
 * each; every thread takes a record, runs wget into a temporary file of its own and then settles
 * the outcome with the others through the counters the records share. The winner moves its file to
 * the final name and calls the won handler, while the last of the losers calls the failed handler
 * if nobody won. m_Mutex guards the queue, the thread list and the counters; m_HandlerMutex lets
 * one handler run at a time. Stop() ends what is still running and makes later starts refuse.
 */
#include "server/RemoteFetch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <log4cpp/Category.hh>
#include <utility>

#include "csf/CEngineAttach.h"
#include "server/RemoteLocation.h"
#include "xp/CCommandRunner.h"
#include "xp/CFs.h"
#include "xp/CThread.h"
#include "xp/Str.h"

namespace
{

// A location that can go to wget as one argument: no white space or control character (a URL
// holds none; "-e robots=off" is not a location).
bool IsPrintableWord(const std::string& text)
{
    for (const char c : text)
    {
        // The cast keeps bytes from 0x80 up acceptable where char is signed: 0xC3 would otherwise
        // compare as -61 and be refused as a control character.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
        {
            return false;
        }
    }
    return !text.empty();
}

}  // namespace

RemoteFetch::RemoteFetch(Options_t options, log4cpp::Category& log, std::function<void(const Won_t&)> won,
                         std::function<void()> failed)
    : m_Options(std::move(options)), m_Log(log), m_Won(std::move(won)), m_Failed(std::move(failed))
{
}

RemoteFetch::~RemoteFetch()
{
    Stop();
}

void RemoteFetch::Stop()
{
    // The threads are taken out under the lock but cancelled and destroyed after it is released,
    // because a download that is ending needs m_Mutex to count itself out.
    std::list<std::unique_ptr<XP::CThread>> threads;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
        threads.swap(m_Threads);
    }
    // A running wget is killed (the runner's stopWhenCancelled); a handler under way ends.
    for (const auto& thread : threads)
    {
        thread->Cancel();
    }
}

bool RemoteFetch::Stopping() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Stopping;
}

// Returns the reason as text for the log, or nullptr when the location may be fetched. An empty
// URL list passes here; Start() answers that case itself.
const char* RemoteFetch::Refusal(const std::string& location, const std::string& fileName,
                                 const std::vector<std::string>& urls) const
{
    if (!IsPrintableWord(location))
    {
        return "it holds white space or control characters";
    }
    // The name is appended to the folder as it stands, so an empty name, "." or ".." would give a
    // directory instead of a file.
    if (fileName.empty() || fileName == "." || fileName == "..")
    {
        return "it names no file";
    }
    if (urls.size() > MAX_ALTERNATIVES && !m_Options.ignoreExtraAlternatives)
    {
        return "it has more than 16 alternatives";
    }
    for (const std::string& url : urls)
    {
        if (!RemoteLocation::HasNetworkScheme(url))
        {
            return "only http, https and ftp locations are fetched";
        }
    }
    return nullptr;
}

// START_FETCHING means at least one download thread runs and the outcome comes later through a
// handler. After START_REFUSED or START_EMPTY no handler is called, so the caller must deal with
// those at once.
RemoteFetch::Start_e RemoteFetch::Start(const std::string& location)
{
    const char* const me = m_Options.caller.c_str();
    const RemoteLocation remote(location);
    const std::string& fileName = remote.FileName();
    std::vector<std::string> urls = remote.Urls();
    // Nothing is put between the two parts, so the folder option has to end with its separator.
    const std::string localPath = m_Options.folder + fileName;

    if (const char* refusal = Refusal(location, fileName, urls))
    {
        m_Log.error("%s(): the remote path %s is refused: %s", me,
                    XP::Str::Printable(RemoteLocation::MaskUserInfo(location)).c_str(), refusal);
        return START_REFUSED;
    }
    if (urls.empty())
    {
        m_Log.warn("%s(): the remote path %s has no alternative; nothing fetched", me,
                   RemoteLocation::MaskUserInfo(location).c_str());
        return START_EMPTY;
    }
    if (urls.size() > MAX_ALTERNATIVES)
    {
        m_Log.warn("%s(): the remote path %s has %zu alternatives; the first %zu are fetched", me,
                   RemoteLocation::MaskUserInfo(location).c_str(), urls.size(), MAX_ALTERNATIVES);
        urls.resize(MAX_ALTERNATIVES);
    }

    // The scheduling the downloads get: a thread running under a real-time policy gives its
    // downloads the same policy at the lowest priority; otherwise they run as normal threads,
    // a step ahead of the others (GetFtpFileThread).
    const int policy = XP::CThread::GetPolicy();
    const bool realTime = policy != XP::CThread::POLICY_OTHER;
    const XP::CPtrRef<unsigned int> done(new unsigned int(0));
    const XP::CPtrRef<unsigned char> pending(new unsigned char(0));
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Tested under the same lock in which Stop() sets the flag and empties the list, so no thread
    // can be added after Stop() has collected them.
    if (m_Stopping)
    {
        return START_REFUSED;
    }
    // Downloads of earlier requests that have ended are dropped here (joined at once).
    m_Threads.remove_if([](const std::unique_ptr<XP::CThread>& thread) { return !thread->IsRunning(); });
    // The lock is held until the loop ends, and a new thread needs it to take its record. So no
    // download can count itself out before all are counted in, which would otherwise report
    // failure while alternatives were still to be started.
    const unsigned int request = ++m_RequestSerial;
    for (size_t i = 0; i < urls.size(); ++i)
    {
        FtpThreadArgs args{urls[i], localPath, fileName, done, pending, std::string()};
        // The request number and the index keep parallel downloads of the same file apart: the
        // second URL of request 3 for "a.bin" writes "a.bin.3-1.part".
        args.downloadPath = localPath + "." + std::to_string(request) + "-" + std::to_string(i) + ".part";
        ++*pending;
        m_Requests.push_back(std::move(args));
        auto thread = std::make_unique<XP::CThread>(XP::MakeFunctor(&RemoteFetch::GetFtpFileThread, this),
                                                    m_Options.threadName, realTime ? 1 : 0,
                                                    realTime ? policy : XP::CThread::POLICY_OTHER);
        if (!thread->Run())
        {
            // Its record would be left over for a later thread: it goes, and counts as failed.
            m_Log.error("%s(): no thread for the download %s", me,
                        RemoteLocation::MaskUserInfo(urls[i]).c_str());
            // The lock has been held since the push, so the last record is still the one just
            // added.
            m_Requests.pop_back();
            --*pending;
            continue;
        }
        m_Threads.push_back(std::move(thread));
    }
    return *pending == 0 ? START_REFUSED : START_FETCHING;
}

// Counts one download out and tells whether it was the last of a request that nobody won. With
// three failing URLs pending goes 2, 1, 0 and only the third call returns true, so failure is
// reported once.
bool RemoteFetch::FinishDownload(const FtpThreadArgs& args)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    --*args.pending;
    return *args.pending == 0 && *args.done == 0;
}

void RemoteFetch::CallFailed()
{
    // A separate mutex, so other downloads can still record their results while a handler runs.
    std::lock_guard<std::mutex> lock(m_HandlerMutex);
    const CSF::CEngineAttach attach;
    m_Failed();
}

bool RemoteFetch::GetFtpFileThread()
{
    // Best effort: a unit without the privilege runs the download at the normal nice value.
    if (XP::CThread::GetPolicy() == XP::CThread::POLICY_OTHER &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -1) != 0)
    {
        m_Log.debug("GetFtpFileThread(): the download keeps the normal nice value");
    }
    FtpThreadArgs args;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Requests.empty())
        {
            return false;
        }
        // Records are taken in queue order, not necessarily by the thread started for them; this
        // works because each running thread has exactly one record.
        args = std::move(m_Requests.front());
        m_Requests.pop_front();
    }

    const std::string shown = RemoteLocation::MaskUserInfo(args.url);
    XP::CCommandRunner::Options options;
    options.stopWhenCancelled = true;
    options.timeLimitMs = m_Options.timeLimitMs;
    options.logAs = "wget " + shown;
    m_Log.debug("cmd: wget -t %s -T %s -O %s -- %s", m_Options.tries.c_str(), m_Options.timeoutS.c_str(),
                args.downloadPath.c_str(), shown.c_str());
    // "--": the URL is never read as an option, whatever it holds.
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run(
        {"wget", "-t", m_Options.tries, "-T", m_Options.timeoutS, "-O", args.downloadPath, "--", args.url},
        options);

    bool won = false;
    bool lost = false;  // another download of the request came through first
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Testing and setting done under one lock lets a single download win, even when two finish
        // together.
        lost = *args.done != 0;
        if (result.ok && !lost && !result.cancelled)
        {
            *args.done = 1;
            won = true;
        }
    }
    if (!won)
    {
        // DelFile logs a file it cannot remove.
        static_cast<void>(XP::CFs::DelFile(args.downloadPath));
        // A cancelled download only counts itself out and does not call the failed handler.
        if (result.cancelled)
        {
            static_cast<void>(FinishDownload(args));
            return false;
        }
        if (!result.ok && !lost)
        {
            m_Log.warn("Get the remote ftp file failed.");
        }
        if (FinishDownload(args))
        {
            CallFailed();
        }
        return false;
    }

    if (!XP::CFs::MoveFile(args.downloadPath, args.localPath))
    {
        m_Log.error("GetFtpFileThread(): the download cannot take the name %s", args.localPath.c_str());
        static_cast<void>(XP::CFs::DelFile(args.downloadPath));
        static_cast<void>(FinishDownload(args));
        // done is already 1, so FinishDownload() returns false for every download of this request;
        // the failure has to be reported from here.
        CallFailed();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_HandlerMutex);
        const CSF::CEngineAttach attach;
        m_Won(Won_t{args.url, args.localPath, args.fileName});
    }
    static_cast<void>(FinishDownload(args));
    return false;
}
