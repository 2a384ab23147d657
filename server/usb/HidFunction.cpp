#include "usb/HidFunction.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <log4cpp/Category.hh>

#include "xp/CFs.h"
#include "xp/CRootDir.h"

namespace
{
constexpr uint32_t kNodeWaitMs = 50;
constexpr int kReadTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 1000;
constexpr size_t kReportBuffer = 256;
}  // namespace

HidFunction::HidFunction(const std::string& gadgetPath, const std::string& sourcePath)
    : m_thread(XP::MakeFunctor(&HidFunction::HidFuncEventProcess, this), "HID-FUNC-PROC",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_gadgetPath(gadgetPath),
      m_sourcePath(sourcePath),
      m_log(log4cpp::Category::getInstance("qvl.usbhidfunc"))
{
    m_log.debug("HidFunction(): HidFunction");
}

HidFunction::~HidFunction()
{
    m_log.debug("~HidFunction(): ~HidFunction");
    // Cancelled first: the thread is joined, so the handles close with no pass left to use them,
    // and a read waiting on XP's clock ends at once instead of running out its time.
    m_thread.Cancel();
    std::lock_guard<std::mutex> lock(m_passMutex);
    CloseHandles();
    m_enabled = false;
}

bool HidFunction::Enable()
{
    if (m_enabled)
        return true;
    std::unique_ptr<HW::IHidHandle> source = HW::CHardwareSeam::UsbHostBus().OpenHid(m_sourcePath);
    if (!source)
    {
        m_log.error("Enable(): Unable to open FuncPath:[%s} device by path", m_sourcePath.c_str());
        return false;
    }
    if (source->SetNonBlocking(true) != 0)
        m_log.warn("Enable(): %s: non-blocking mode refused: %s", m_sourcePath.c_str(),
                   source->Error().c_str());
    {
        std::lock_guard<std::mutex> lock(m_passMutex);
        m_source = std::move(source);
        m_relaying = true;
    }
    if (!m_thread.Run())
    {
        m_log.error("Enable(): %s: the relay thread does not start", m_sourcePath.c_str());
        std::lock_guard<std::mutex> lock(m_passMutex);
        CloseHandles();
        return false;
    }
    m_enabled = true;
    return true;
}

void HidFunction::Disable()
{
    if (!m_enabled)
        return;
    // Pause alone only keeps the next pass from starting, and a pass may already be past that
    // check: the handles close once no pass holds the lock, and a later pass finds them gone.
    m_thread.Pause();
    m_log.debug("Disable(): %s: waiting for the pass in progress", m_gadgetPath.c_str());
    std::lock_guard<std::mutex> lock(m_passMutex);
    CloseHandles();
    m_enabled = false;
}

void HidFunction::StopPasses()
{
    if (m_enabled)
        m_thread.Pause();
}

void HidFunction::CloseHandles()
{
    m_relaying = false;
    m_readFailing = false;
    if (m_gadgetFd >= 0)
    {
        ::close(m_gadgetFd);
        m_gadgetFd = -1;
    }
    m_source.reset();
}

int HidFunction::CheckFuncDevice()
{
    if (!XP::CFs::FsNodeExists(m_gadgetPath))
        return -1;
    if (m_gadgetFd >= 0)
        return 0;
    std::string host;
    if (!XP::CRootDir::Resolve(m_gadgetPath, host))
    {
        m_log.error("CheckFuncDevice(): Unable to open device path:[%s]", m_gadgetPath.c_str());
        return -1;
    }
    // Never O_CREAT: a node that vanished in between must not come back as a file in "/dev".
    // Non-blocking, so a write the host does not take is waited for with a bound (see the pass).
    m_gadgetFd = ::open(host.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_gadgetFd < 0)
    {
        m_log.error("CheckFuncDevice(): Unable to open device path:[%s]", m_gadgetPath.c_str());
        return -1;
    }
    return 0;
}

bool HidFunction::HidFuncEventProcess()
{
    // The lock is released before the sleeps, so Disable never waits on one.
    {
        std::lock_guard<std::mutex> lock(m_passMutex);
        if (!m_relaying)
            return true;
        if (CheckFuncDevice() == 0)
        {
            uint8_t report[kReportBuffer];
            const int length = m_source->ReadTimeout(report, sizeof(report), kReadTimeoutMs);
            if (length >= 0)
            {
                m_readFailing = false;
                if (length > 0)
                    RelayReport(report, length);
                return true;
            }
            // A source gone (unplugged) fails every read at once: wait as for a missing node
            // rather than spin until the worker disables the relay, and say so once.
            if (!m_readFailing)
                m_log.warn("HidFuncEventProcess(): %s: read failed: %s", m_sourcePath.c_str(),
                           m_source->Error().c_str());
            m_readFailing = true;
        }
    }
    XP::CThread::Sleep(kNodeWaitMs);
    return true;
}

void HidFunction::RelayReport(const uint8_t* report, int length)
{
    pollfd ready = {m_gadgetFd, POLLOUT, 0};
    const int waited = ::poll(&ready, 1, kWriteTimeoutMs);
    if (waited <= 0 || ::write(m_gadgetFd, report, static_cast<size_t>(length)) != length)
        m_log.error("RelayReport(): write report error!\n");
}
