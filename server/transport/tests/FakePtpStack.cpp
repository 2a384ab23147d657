/*
 * Plays the PTP stack from settings, counters and a call log, all held under one mutex. Setup
 * calls append a text line to the log and return 0, while status and packet calls answer from what
 * the setters stored. Frames travel from QueueFrame through a first-in, first-out queue to
 * PtpSndPkt, which sleeps until PtpStop, PtpClose or a new frame wakes it. Announce reaches only a
 * callback registered earlier through SetMacnicaMasterCbFunc.
 */
#include "transport/tests/FakePtpStack.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "xp/CClock.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CThread.h"

namespace
{

std::string IpText(const uint8_t ip[4])
{
    return XP::CIpAddress((uint32_t(ip[0]) << 24) | (uint32_t(ip[1]) << 16) | (uint32_t(ip[2]) << 8) | ip[3])
        .GetIp();
}

std::string MacText(const uint8_t mac[6])
{
    XP::CMacAddress address;
    for (unsigned i = 0; i < 6; ++i)
    {
        address.SetByte(i, mac[i]);
    }
    return address.ToString(true);
}

std::string Hex(uint32_t value)
{
    // The longest text, "0xffffffff", takes 10 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

std::vector<std::string> FakePtpStack::Calls() const
{
    // The copy is made under the lock, so a test can examine it while other threads go on
    // recording.
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

void FakePtpStack::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.clear();
}

void FakePtpStack::SetState(int state)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_State = state;
}

void FakePtpStack::SetOffset(int32_t seconds, int32_t nanoseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Seconds = seconds;
    m_Nanoseconds = nanoseconds;
}

void FakePtpStack::SetClockOffset(int64_t nanoseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ClockOffsetNs = nanoseconds;
}

// Applies to PtpRcvPktStamped as well.
void FakePtpStack::SetReceiveResult(int result)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiveResult = result;
}

void FakePtpStack::QueueFrame(const std::vector<uint8_t>& frame)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Frames.push_back(frame);
    m_Cv.notify_all();
}

size_t FakePtpStack::StateReads() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_StateReads;
}

size_t FakePtpStack::Received() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Received;
}

size_t FakePtpStack::StampedReceived() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_StampedReceived;
}

size_t FakePtpStack::TxStamps() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_TxStamps;
}

size_t FakePtpStack::SendCalls() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SendCalls;
}

IMacnicaInterface::ReadRegFunc_t FakePtpStack::Read() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Read;
}

IMacnicaInterface::WriteRegFunc_t FakePtpStack::Write() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Write;
}

IMacnicaInterface::ReadRegBlockFunc_t FakePtpStack::ReadBlock() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ReadBlock;
}

void FakePtpStack::Announce(const MacnicPtpMasterInfo_t& info, MacnicaPtpMasterEventType_e kind)
{
    MasterCbFunc_t callback;
    void* context;
    {
        // Callback and context are copied and the lock released before the call. The mutex is not
        // recursive and this thread waits for the callback, so a callback that used this object
        // would otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        callback = m_Callback;
        context = m_Context;
    }
    if (callback == nullptr)
    {
        return;
    }
    MacnicPtpMasterInfo_t record = info;
    // Capturing the locals by reference holds only because join ends the thread before they go out
    // of scope.
    std::thread stack([&] { callback(context, record, kind); });
    stack.join();
}

// Takes the lock itself, so a caller must have released it first; PtpInit, PtpStop and PtpClose
// end their locked block before they call this.
void FakePtpStack::Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back(call);
}

int FakePtpStack::PtpInit(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                          uint32_t protocolCoreBase, uint32_t portBlockBase)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Read = read;
        m_Write = write;
        m_ReadBlock = readBlock;
    }
    // Logged after the callbacks are stored: whoever sees this entry in Calls can already fetch
    // them.
    Record("PtpInit " + Hex(protocolCoreBase) + " " + Hex(portBlockBase));
    return 0;
}

int FakePtpStack::GetPtpState()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_StateReads;
    return m_State;
}

int FakePtpStack::SetLogLevel(MacnicaLogLevel_e level)
{
    Record("SetLogLevel " + std::to_string(level));
    return 0;
}

int FakePtpStack::SetGrandMasterDomain(uint8_t domain)
{
    Record("SetGrandMasterDomain " + std::to_string(domain));
    return 0;
}

int FakePtpStack::SetPtpLogAnnounceInterval(int8_t logInterval)
{
    // to_string promotes the int8_t to int, so -2 is logged as "-2" and not as a character.
    Record("SetPtpLogAnnounceInterval " + std::to_string(logInterval));
    return 0;
}

int FakePtpStack::SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6])
{
    Record("SetPtpIpAddress " + IpText(ip) + " " + MacText(mac));
    return 0;
}

// The register functions and both MAC addresses are ignored; Read, Write and ReadBlock keep
// returning what PtpInit got.
int FakePtpStack::PtpOpen(ReadRegFunc_t, WriteRegFunc_t, ReadRegBlockFunc_t, const uint8_t[6],
                          const uint8_t ip1[4], const uint8_t[6], const uint8_t ip2[4], uint8_t flags)
{
    Record("PtpOpen " + IpText(ip1) + " " + IpText(ip2) + " " + std::to_string(flags));
    return 0;
}

int FakePtpStack::PtpStart(unsigned port)
{
    Record("PtpStart " + std::to_string(port));
    return 0;
}

int FakePtpStack::PtpStop()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A counter instead of a flag: it releases the sends waiting now, while a send begun later
        // waits afresh with nothing to reset.
        ++m_Generation;
        m_Cv.notify_all();
    }
    Record("PtpStop");
    return 0;
}

int FakePtpStack::PtpClose()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Generation;
        m_Cv.notify_all();
    }
    Record("PtpClose");
    return 0;
}

int FakePtpStack::PtpRcvPkt(const uint8_t*, uint32_t, uint32_t, uint32_t)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Received;
    return m_ReceiveResult;
}

int FakePtpStack::PtpRcvPktStamped(const uint8_t*, uint32_t, uint32_t, uint32_t, const struct timespec& arrival)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Received;
    // An all-zero time counts as no stamp: {0, 5} adds 1, {0, 0} adds 0. The message counts as
    // received either way.
    m_StampedReceived += arrival.tv_sec != 0 || arrival.tv_nsec != 0 ? 1 : 0;
    return m_ReceiveResult;
}

int FakePtpStack::PtpSetTxTimestamp(const struct timespec& sent)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TxStamps += sent.tv_sec != 0 || sent.tv_nsec != 0 ? 1 : 0;
    return 0;
}

int FakePtpStack::PtpSndPkt(uint8_t* buffer, uint32_t* length, uint32_t* port)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Counted on entry, so a send still waiting already shows in SendCalls.
    ++m_SendCalls;
    const uint32_t generation = m_Generation;
    // Short slices: an XP thread's cancel does not reach this wait.
    while (m_Frames.empty() && m_Generation == generation)
    {
        if (XP::CThread::IsCancelled())
        {
            return 1;
        }
        m_Cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Still empty means a stop or close ended the wait. A queued frame wins over a stop: it is
    // handed out even if the generation moved.
    if (m_Frames.empty())
    {
        return 1;
    }
    // Copied before pop_front, which destroys the element.
    const std::vector<uint8_t> frame = m_Frames.front();
    m_Frames.pop_front();
    std::copy(frame.begin(), frame.end(), buffer);
    *length = static_cast<uint32_t>(frame.size());
    if (port != nullptr)
    {
        *port = 0;
    }
    return 0;
}

int FakePtpStack::GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds)
{
    // One lock for both halves, so the pair comes from a single SetOffset.
    std::lock_guard<std::mutex> lock(m_Mutex);
    *seconds = m_Seconds;
    *nanoseconds = m_Nanoseconds;
    return 0;
}

int FakePtpStack::GetPtpTime(int64_t* nanoseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    *nanoseconds = XP::CClock::NowNs() + m_ClockOffsetNs;
    return 0;
}

int FakePtpStack::SetMacnicaMasterCbFunc(MasterCbFunc_t callback, void* context)
{
    // Stored together so that Announce cannot pair a callback with another's context. A null
    // callback turns Announce into a no-op.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Callback = callback;
    m_Context = context;
    return 0;
}
