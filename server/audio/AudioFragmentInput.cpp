/*
 * Copies received audio frames out of the FPGA's slot ring and hands them to subscribers at the
 * pace of the playback. Start programs the ring and runs the thread; a pass of ReceiveThread
 * settles stop requests, backlog and pacing before it looks at the ring indices and calls
 * ReadBlock for filled slots. ReadBlock collects payloads and DeliverFrame joins them once a frame
 * is complete. Stop and the thread cooperate through m_Running, m_DrainRequest and two semaphores,
 * so the order in which Stop touches them matters.
 */
#include "audio/AudioFragmentInput.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstring>
#include <string>

#include "cmf/Pcr.h"

namespace
{

// The continuity counter of the last slot read and the polls without send-done: process-wide,
// kept across Start and Stop (the FPGA's counter runs on).
std::atomic<uint32_t> g_LastSliceCc{0};
std::atomic<uint32_t> g_SendDoneWaitCount{0};

constexpr size_t ADTS_HEADER_SIZE = AudioFragmentOutput::ADTS_HEADER_SIZE;
constexpr uint32_t CC_MODULO = 64;
constexpr uint32_t RING_BASE_LOW = static_cast<uint32_t>(AudioFragmentInput::RBUF_DDR_BASE & 0xFFFFFFFFU);
constexpr uint32_t RING_BASE_HIGH = static_cast<uint32_t>(AudioFragmentInput::RBUF_DDR_BASE >> 32);
constexpr uint32_t IDLE_NAP_MS = 1;
constexpr uint32_t STOPPED_NAP_MS = 5;
constexpr uint32_t FIFO_FULL_NAP_MS = 20;

// Header byte 15: continuity counter in bits 7-2, position code in bits 1-0.
constexpr size_t HEADER_CC_BYTE = 15;
constexpr size_t HEADER_WORD_BYTE = 8;

// A header byte 15 of 0x07 means counter 1 and position 3, the fragment that completes a frame.
enum Position_e : uint8_t
{
    POSITION_WHOLE = 0,
    POSITION_FIRST = 1,
    POSITION_MIDDLE = 2,
    POSITION_LAST = 3,
};

}  // namespace

AudioFragmentInput::AudioFragmentInput(IMemAdapter& fpga)
    : m_Fpga(fpga),
      m_Log(log4cpp::Category::getInstance("qvl.AudioFragmentInput")),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, RBUF_DDR_BASE, RBUF_DDR_SIZE)),
      m_Dump(DUMP_SWITCH, DUMP_LIMIT),
      m_Thread(XP::MakeFunctor(&AudioFragmentInput::ReceiveThread, this), "AudioFrameReceive",
               XP::CThread::GetHighestPriority(XP::CThread::GetPolicy()), XP::CThread::GetPolicy())
{
    // m_Ring stays null unless the mapping covers the whole ring, so ReadBlock needs just a null
    // check and a slot below RBUF_BLK_NUM to stay inside the window.
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= RBUF_DDR_SIZE)
    {
        m_Ring = m_Window->Data();
    }
    else
    {
        m_Log.error("AudioFragmentInput: ring window 0x%llx (%u bytes) not mapped, slots will read as zeros",
                    static_cast<unsigned long long>(RBUF_DDR_BASE), RBUF_DDR_SIZE);
    }
}

AudioFragmentInput::~AudioFragmentInput()
{
    m_Running = false;
    m_Wake.Post();
    m_Thread.Cancel();
}

void AudioFragmentInput::Start()
{
    if (m_Running)
    {
        m_Log.warn("Start: It has started");
        return;
    }
    m_Log.debug("Start: start writing");
    ResetRingBuffer();
    ConfigAdtsHeader();
    m_FrameCounter = 0;
    // Counts left by an earlier run (a late acknowledgement, a wake-up) must not cut this one short.
    while (m_StopSemaphore.TryWait())
    {
    }
    while (m_Wake.TryWait())
    {
    }
    // Both flags are settled before the thread runs because its first pass reads them. A leftover
    // drain request would post an acknowledgement that the next Stop could take for its own.
    m_DrainRequest = false;
    m_Running = true;
    if (!m_Thread.Run())
    {
        m_Log.error("Start: thread %s did not start", m_Thread.GetName().c_str());
        // Leaves the reader stopped, so a later Start tries again instead of returning with the
        // warning.
        m_Running = false;
    }
}

void AudioFragmentInput::Stop()
{
    if (!m_Running)
    {
        m_Log.warn("Stop: It has stoped");
        return;
    }
    m_Log.debug("Stop: stop writing");
    // Must precede the drain request: the pass that acknowledges then also sees m_Running false
    // and reads no slot. In the other order the thread could acknowledge and still go on to read.
    m_Running = false;
    m_DrainRequest = true;
    m_Wake.Post();
    // A timeout does not abort the stop; the pause and the clearing follow either way.
    if (!m_StopSemaphore.Wait(MAX_DRAIN_WAIT_MS))
    {
        m_Log.warn("Stop: no drain acknowledgement within %u ms", MAX_DRAIN_WAIT_MS);
    }
    m_Thread.Pause();
    ClearRingBuffer();
}

void AudioFragmentInput::Nap(uint32_t ms)
{
    // A wake-up or the clock ends it alike; the caller returns either way.
    static_cast<void>(m_Wake.Wait(ms));
}

void AudioFragmentInput::ResetRingBuffer()
{
    m_Log.debug("ResetRingBuffer: reset ring buffer");
    // The ring is disabled while its base, slot count and slot size change, and enabled last, when
    // they are consistent. The 64-bit base goes out as two 32-bit halves.
    m_Fpga.Write(REG_ENABLE, 0);
    m_Fpga.Write(REG_RELEASE, 0);
    m_Fpga.Write(REG_BASE_HIGH, RING_BASE_HIGH);
    m_Fpga.Write(REG_BASE_LOW, RING_BASE_LOW);
    m_Fpga.Write(REG_SLOT_COUNT, RBUF_BLK_NUM);
    m_Fpga.Write(REG_SLOT_SIZE, RBUF_BLK_SIZE);
    m_Fpga.Write(REG_ENABLE, 1);
}

void AudioFragmentInput::ConfigAdtsHeader()
{
    m_Log.debug("ConfigAdtsHeader: config adts header");
    unsigned offset = REG_ADTS_FIRST;
    // The array order selects the register: the six values go to consecutive words from 0x91E90 to
    // 0x91EA4, so reordering ADTS_PARAMETERS changes their meaning.
    for (const uint32_t value : ADTS_PARAMETERS)
    {
        m_Fpga.Write(offset, value);
        offset += 4;
    }
}

void AudioFragmentInput::ReleaseSlot()
{
    // Writing 0 first gives a full low-high-low pulse whatever the register held. One pulse hands
    // back one slot.
    m_Fpga.Write(REG_RELEASE, 0);
    m_Fpga.Write(REG_RELEASE, 1);
    m_Fpga.Write(REG_RELEASE, 0);
}

void AudioFragmentInput::ClearRingBuffer()
{
    // Both indices are read again before each pulse, as the FPGA may still be writing. The limit
    // ends the loop even if they never meet, so the ring can be non-empty on return.
    for (uint32_t n = 0; n < CLEAR_PULSE_LIMIT; ++n)
    {
        if (m_Fpga.Read(REG_READ_INDEX) == m_Fpga.Read(REG_WRITE_INDEX))
        {
            return;
        }
        ReleaseSlot();
    }
}

unsigned int AudioFragmentInput::GetFrameSize(const XP::CSlice<unsigned char>& data)
{
    if (data.GetLength() < ADTS_HEADER_SIZE || data[0] != 0xFF || data[1] != 0xF1)
    {
        return 0;
    }
    // The 13-bit length is spread over three bytes: 0x80, 0x2E, 0x7F give 0 | 368 | 3 = 371 bytes.
    // The largest possible result is 8191.
    return (unsigned{data[3]} & 0x03) << 11 | unsigned{data[4]} << 3 | unsigned{data[5]} >> 5;
}

bool AudioFragmentInput::IsOutputFifoFull()
{
    return m_Fpga.Read(REG_FIFO_LEVEL) >= UPPER_LIMIT_SIZE;
}

unsigned int AudioFragmentInput::GetRingBufferWaterLine()
{
    return m_Fpga.Read(REG_WATER_LINE);
}

unsigned long AudioFragmentInput::CalculatePts()
{
    // fetch_add returns the value before the increment, so the first frame after Start gets 0 and
    // the second 90000.
    return static_cast<unsigned long>(m_FrameCounter.fetch_add(1) * PTS_PER_FRAME);
}

size_t AudioFragmentInput::SubscribeGetSendDoneFlag(const GetSendDoneFunctor_t& f)
{
    std::lock_guard<std::mutex> lock(m_QueryMutex);
    m_GetSendDone.push_back(f);
    return m_GetSendDone.size();
}

size_t AudioFragmentInput::UnsubscribeGetSendDoneFlag(const GetSendDoneFunctor_t& f)
{
    std::lock_guard<std::mutex> lock(m_QueryMutex);
    // Removes the first equal query only; one subscribed twice stays in the list once.
    const auto it = std::find(m_GetSendDone.begin(), m_GetSendDone.end(), f);
    if (it != m_GetSendDone.end())
    {
        m_GetSendDone.erase(it);
    }
    return m_GetSendDone.size();
}

bool AudioFragmentInput::IsSendDone()
{
    std::vector<GetSendDoneFunctor_t> queries;
    {
        // Asked on a copy: a query may be removed while it answers.
        std::lock_guard<std::mutex> lock(m_QueryMutex);
        queries = m_GetSendDone;
    }
    return !queries.empty() && std::all_of(queries.begin(), queries.end(),
                                           [](const GetSendDoneFunctor_t& query) { return query(); });
}

bool AudioFragmentInput::ReceiveThread()
{
    // Answered before anything else in the pass, so Stop does not wait for a slot run. exchange
    // takes the request once, giving one acknowledgement per request.
    if (m_DrainRequest.exchange(false))
    {
        m_StopSemaphore.Post();
    }
    if (!m_Running)
    {
        Nap(STOPPED_NAP_MS);
        ClearRingBuffer();
        return true;
    }
    // Tested before the send-done flag, so a backlog is dropped even while the playback does not
    // answer. Ten waiting slots are kept, eleven are cleared.
    if (GetRingBufferWaterLine() > WATER_LINE_LIMIT)
    {
        m_Log.debug("ReceiveThread: clear ring buffer when it accumulates more than %d au slices 512B",
                    WATER_LINE_LIMIT);
        ClearRingBuffer();
        return true;
    }
    if (!IsSendDone())
    {
        const uint32_t count = ++g_SendDoneWaitCount;
        Nap(IDLE_NAP_MS);
        if (count < SEND_DONE_POLLS)
        {
            return true;
        }
        // Reached at the 150th poll. The pass continues after the flag is set, but the loop below
        // asks the queries again and reads nothing if one still answers false.
        m_Log.debug("ReceiveThread: aac received timeout=%dms", count);
        m_SetSendDone.Fire(true);
    }
    g_SendDoneWaitCount = 0;
    const uint32_t read = m_Fpga.Read(REG_READ_INDEX);
    const uint32_t write = m_Fpga.Read(REG_WRITE_INDEX);
    if (read >= RBUF_BLK_NUM || write >= RBUF_BLK_NUM)
    {
        if (!m_BadIndexLogged)
        {
            m_Log.error("ReceiveThread: ring indices read %u, write %u beyond the %u slots, skipped", read,
                        write, RBUF_BLK_NUM);
            m_BadIndexLogged = true;
        }
        Nap(IDLE_NAP_MS);
        return true;
    }
    m_BadIndexLogged = false;
    if (read == write)
    {
        Nap(IDLE_NAP_MS);
        return true;
    }
    // Adding the ring size keeps the unsigned difference right after a wrap: read 4094 and write 2
    // give 4, for slots 4094, 4095, 0 and 1. Slots filled later wait for the next pass.
    const uint32_t count = (write + RBUF_BLK_NUM - read) % RBUF_BLK_NUM;
    for (uint32_t n = 0; n < count && m_Running; ++n)
    {
        // Asked again for each slot because DeliverFrame clears the flag. The fragments of one
        // frame can be read in a row, while the next frame waits for the playback.
        if (!IsSendDone())
        {
            return true;
        }
        if (IsOutputFifoFull())
        {
            Nap(FIFO_FULL_NAP_MS);
            return true;
        }
        static_cast<void>(ReadBlock((read + n) % RBUF_BLK_NUM));
    }
    return true;
}

bool AudioFragmentInput::ReadBlock(unsigned int slot)
{
    if (slot >= RBUF_BLK_NUM)
    {
        return true;
    }
    unsigned char header[SLOT_HEADER_SIZE] = {};
    XP::CSlice<unsigned char> payload(SLOT_PAYLOAD_SIZE);
    if (m_Ring != nullptr)
    {
        const uint8_t* bytes = m_Ring + size_t{slot} * RBUF_BLK_SIZE;
        std::memcpy(header, bytes, SLOT_HEADER_SIZE);
        std::memcpy(payload.GetData(), bytes + SLOT_HEADER_SIZE, SLOT_PAYLOAD_SIZE);
    }
    else
    {
        std::fill(payload.begin(), payload.end(), 0);
    }
    const uint32_t cc = header[HEADER_CC_BYTE] >> 2;
    const uint32_t position = header[HEADER_CC_BYTE] & 0x03;
    const uint32_t last = g_LastSliceCc.exchange(cc);
    // The counter wraps at 64, so 63 is followed by 0. A gap is logged but the slot is still used.
    if (cc != (last + 1) % CC_MODULO)
    {
        m_Log.error("ReadBlock: aac sliced cc err: cur_slice_cc=%d, last_slice_cc=%d", cc, last);
    }
    // Comes after the copy, since the FPGA may refill a slot once it is released.
    ReleaseSlot();

    // An ADTS frame of at most 8191 bytes needs no more than 17 fragments, so reaching the limit
    // means that the end of a frame was missed.
    if (m_Pending.size() >= PENDING_LIMIT)
    {
        m_Log.error("ReadBlock: %zu fragments without the end of their frame dropped", m_Pending.size());
        m_Pending.clear();
    }
    m_Pending.push_back(std::move(payload));
    if (position == POSITION_FIRST || position == POSITION_MIDDLE)
    {
        return true;
    }
    DeliverFrame(header);
    return true;
}

void AudioFragmentInput::DeliverFrame(const unsigned char* header)
{
    XP::CSlice<unsigned char> joined(m_Pending.size() * SLOT_PAYLOAD_SIZE);
    size_t at = 0;
    for (const XP::CSlice<unsigned char>& part : m_Pending)
    {
        std::memcpy(joined.GetData() + at, part.GetData(), SLOT_PAYLOAD_SIZE);
        at += SLOT_PAYLOAD_SIZE;
    }
    m_Pending.clear();
    // A length beyond the collected bytes (a lost fragment, a bad header) is cut to them.
    const size_t size = std::min<size_t>(GetFrameSize(joined), joined.GetLength());
    const XP::CSlice<unsigned char> frame(joined.GetData(), size);
    const unsigned long pts = CalculatePts();
    const Cmf::Fragment fragment(frame, Cmf::Pcr(pts, 0), false);
    // Cleared before the frame goes out, so a subscriber that sets the flag during delivery is not
    // overwritten.
    m_SetSendDone.Fire(false);
    const unsigned int word = uint32_t{header[HEADER_WORD_BYTE]} << 24 |
                              uint32_t{header[HEADER_WORD_BYTE + 1]} << 16 |
                              uint32_t{header[HEADER_WORD_BYTE + 2]} << 8 | header[HEADER_WORD_BYTE + 3];
    // Fired before the fragment, so the time-stamp word is already known under this PTS when the
    // frame arrives.
    m_Timestamp.Fire(pts, word);
    m_Fragment.Fire(fragment);
    WriteAudioFile(Cmf::AudioCodecInfo_t::CODEC_AAC_ADTS, frame);
}

void AudioFragmentInput::WriteAudioFile(Cmf::AudioCodecInfo_t::Codec_e /*codec*/,
                                        const XP::CSlice<unsigned char>& frame)
{
    m_Dump.Append(std::string(DUMP_SWITCH) + ".aac", frame.GetData(), frame.GetLength());
}
