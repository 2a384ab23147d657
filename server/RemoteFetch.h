#pragma once
// The unit's downloads of a remote location (a firmware package, a profile): a location
// (RemoteLocation) with one brace group of alternatives gives one URL per non-empty
// alternative, each fetched at once on a thread of its own by wget into a file of its own
// beside the local path "<folder><name>". The first download that succeeds takes the local
// path and is handed to the owner (Won); when every download of a request failed, the owner
// hears it once, after the last one ended (Failed). A later download that also succeeds only
// counts down; its file goes.
//
// What never happens: a shell command line (wget runs as an argument vector through the
// runner, the URL after "--"); a location other than http, https or ftp fetched; a file written
// outside the folder (the name must be a plain one); a slow or failing download touching the
// file the winner handed on; a URL's "user:password@" in a log line.
//
// Threads: Start from any thread. Won and Failed run on the download's own thread, attached
// to the data engine, one at a time. Stop (and the destructor) kills the wget of every download
// under way, waits for the downloads, and calls neither handler afterwards; a download killed
// so counts as neither a success nor a failure.

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xp/CPtrRef.h"

namespace log4cpp
{
class Category;
}
namespace XP
{
class CThread;
}

class RemoteFetch
{
public:
    static constexpr size_t MAX_ALTERNATIVES = 16;

    struct Options_t
    {
        std::string caller;      // the owner's function the log lines name
        std::string threadName;  // of every download thread
        std::string tries;       // wget -t
        std::string timeoutS;    // wget -T
        std::string folder;      // unit folder of the local file, ending in '/'
        // 0: none. Otherwise a download still running after this many milliseconds is killed
        // and counts as failed (wget's own -T ends a stalled transfer, not a trickling one).
        unsigned timeLimitMs = 0;
        // A location with more than MAX_ALTERNATIVES: false refuses it as a whole, true fetches
        // the first ones and ignores the others (one log line).
        bool ignoreExtraAlternatives = false;
    };

    // The download that came through first; its file is at localPath.
    struct Won_t
    {
        std::string url;
        std::string localPath;
        std::string fileName;
    };

    enum Start_e
    {
        START_FETCHING = 0,  // at least one download runs
        START_EMPTY = 1,     // an empty brace group: nothing to fetch (one log line)
        START_REFUSED = 2,   // refused as a whole, or no download could start (logged): nothing runs
    };

    RemoteFetch(Options_t options, log4cpp::Category& log, std::function<void(const Won_t&)> won,
                std::function<void()> failed);
    ~RemoteFetch();
    RemoteFetch(const RemoteFetch&) = delete;
    RemoteFetch& operator=(const RemoteFetch&) = delete;

    [[nodiscard]] Start_e Start(const std::string& location);
    // See above; a second call does nothing. Not from a handler.
    void Stop();
    // True once Stop began: a handler that would start more work leaves it.
    bool Stopping() const;

private:
    // One download of a request. The done flag (1 once a download of the request succeeded)
    // and the pending count (its downloads not yet finished) are shared by the request's
    // downloads and guarded by m_Mutex.
    struct FtpThreadArgs
    {
        std::string url;
        std::string localPath;
        std::string fileName;
        XP::CPtrRef<unsigned int> done;
        XP::CPtrRef<unsigned char> pending;
        std::string downloadPath;  // this download's own file beside the local path
    };

    // Why a location is refused as a whole; null when it is fetched.
    const char* Refusal(const std::string& location, const std::string& fileName,
                        const std::vector<std::string>& urls) const;
    // Body of one download thread: takes the oldest queued download and runs it.
    bool GetFtpFileThread();
    // Ends a download: the pending count goes down; true when it was the request's last one
    // and none succeeded. Takes m_Mutex.
    [[nodiscard]] bool FinishDownload(const FtpThreadArgs& args);
    void CallFailed();

    const Options_t m_Options;
    log4cpp::Category& m_Log;
    const std::function<void(const Won_t&)> m_Won;
    const std::function<void()> m_Failed;
    std::mutex m_HandlerMutex;   // one handler call at a time
    mutable std::mutex m_Mutex;  // guards the members below and the requests' shared values
    std::deque<FtpThreadArgs> m_Requests;
    std::list<std::unique_ptr<XP::CThread>> m_Threads;
    unsigned int m_RequestSerial = 0;
    bool m_Stopping = false;
};
