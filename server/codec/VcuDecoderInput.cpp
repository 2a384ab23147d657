/*
 * Reads a video stream that the FPGA writes as fixed-size blocks into a memory ring, and hands it
 * to subscribers as fragments. The constructor maps the ring, programs the registers and starts a
 * read thread, which idles until Start. Each pass of ProcessReadThread compares the hardware's
 * read and write indices and gives the waiting blocks to ReadBlock, which decodes the header,
 * announces stream changes, fires the payload and then releases the block. Start and Stop steer
 * the thread through atomic flags and m_Wake, and Stop waits on m_StopDone for the
 * acknowledgement. Subscribers are called on the read thread, so a slow one lets the ring fill.
 */
#include "codec/VcuDecoderInput.h"

#include <algorithm>
#include <cstring>

#include <log4cpp/Category.hh>

#include "codec/CodecUnitDevices.h"
#include "drivers/FpgaMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "xp/Time.h"

const char* const VcuDecoderInput::MEM_DEV = CodecUnitDevices::MEM_DEV;

namespace
{
constexpr uint32_t IDLE_POLL_US = 300;
// Without a mapping the reader only empties the ring, this often: from empty to almost full
// (12289 blocks of 1008 bytes) takes about 99 ms at the 1 Gbit/s line rate, so half of that keeps
// it from filling.
constexpr uint32_t DRAIN_PERIOD_MS = 50;
// A stopped reader has nothing to do until Start or Stop wakes it; the wait is bounded only so
// the thread passes its cancellation point now and then.
constexpr uint32_t STOPPED_WAIT_MS = 1000;
// About 0.3 s of empty polls: the stream has stopped and its bit rate is 0.
constexpr uint32_t IDLE_POLLS_TO_CLEAR = 1000;
constexpr uint64_t BITRATE_PERIOD_US = 1000000;
// The block's continuity counter has six bits, so it runs from 0 to 63 and wraps.
constexpr uint32_t CONTINUITY_MODULO = 64;

// The reader's frame timing is one per process, as the FPGA has one ring: it survives Start
// and a new reader object.
struct FrameTiming_t
{
    // Set by the first gap and cleared by the next block in sequence, so a run of gaps gives one
    // warning.
    bool continuityErrorReported = false;
    // Marker of the last block read. A marker closes a frame, so a block without one that follows
    // it opens the next.
    bool previousMarker = false;
    uint64_t frameStartUs = 0;
    // The frame's start on the frame reader's 90 kHz clock, taken together with frameStartUs; it
    // becomes the pts when local timestamps are enabled.
    uint32_t frameStart90k = 0;
};

// ReadBlock changes this state without a lock, so two readers must not run at the same time.
FrameTiming_t& FrameTiming()
{
    static FrameTiming_t timing;
    return timing;
}

struct BlockHeader_t
{
    uint32_t ntpSeconds;
    uint32_t ntpNanoseconds;
    uint32_t timestamp;
    // Twelve bits wide, so up to 4095 can be announced; ReadBlock clamps it to what a block holds.
    uint32_t size;
    bool endOfStream;
    bool marker;
    uint8_t payloadType;
    uint8_t continuity;
    // When units are assembled, 0 and 3 close the unit with this block, while 1 and 2 leave it
    // open.
    uint8_t cut;
};

uint32_t BigEndian32(const uint8_t* p)
{
    // Each byte is widened before the shift, because a first byte of 0x80 or more would not fit a
    // signed int once shifted by 24. The bytes 00 01 5F 90 give 90000.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

BlockHeader_t ParseHeader(const uint8_t* head)
{
    BlockHeader_t header;
    header.ntpSeconds = BigEndian32(head);
    header.ntpNanoseconds = BigEndian32(head + 4);
    header.timestamp = BigEndian32(head + 8);
    // Size and end flag share byte 13: 0x3E followed by 0x01 gives size 0x3E0 = 992 with
    // endOfStream set.
    header.size = uint32_t{head[12]} << 4 | head[13] >> 4;
    header.endOfStream = (head[13] & 0x01) != 0;
    header.marker = (head[14] & 0x80) != 0;
    // A byte 14 of 0xE1 is a marker with payload type 97; a byte 15 of 0x07 is continuity 1 with
    // cut 3.
    header.payloadType = head[14] & 0x7F;
    header.continuity = head[15] >> 2;
    header.cut = head[15] & 0x03;
    return header;
}

// Sets both outputs for every payload type, which ReadBlock relies on as it passes uninitialised
// variables. An unknown type yields the two NONE values, so it is announced like a change of
// stream.
void StreamOf(uint8_t payloadType, HcCodec_e& codec, HcStreamGopMode_e& gopMode)
{
    switch (payloadType)
    {
        case 96:
            codec = HC_CODEC_H264, gopMode = HC_STREAM_GOP_MODE_1;
            return;
        case 97:
            codec = HC_CODEC_H265, gopMode = HC_STREAM_GOP_MODE_1;
            return;
        case 98:
            codec = HC_CODEC_H264, gopMode = HC_STREAM_GOP_MODE_2;
            return;
        case 99:
            codec = HC_CODEC_H265, gopMode = HC_STREAM_GOP_MODE_2;
            return;
        default:
            codec = HC_CODEC_NONE, gopMode = HC_STREAM_GOP_MODE_NONE;
            return;
    }
}
}  // namespace

VcuDecoderInput::VcuDecoderInput() : VcuDecoderInput(FpgaMemAdapter::Instance()) {}

VcuDecoderInput::VcuDecoderInput(IMemAdapter& registers)
    : m_Log(log4cpp::Category::getInstance("qvl.vcudecin")),
      m_Registers(registers),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, RBUF_DDR_BASE, RBUF_DDR_SIZE)),
      m_FrameReader(true),
      m_Nalu(new uint8_t[NALU_BUF_MAX_SIZE]),
      m_Thread(XP::MakeFunctor(&VcuDecoderInput::ProcessReadThread, this), "QVL-VcuDecIn",
               XP::CThread::GetHighestPriority(THREAD_POLICY), THREAD_POLICY)
{
    // A window smaller than the ring is refused, because ReadBlock computes block addresses from
    // the index without a bounds check. While m_Ring is null the thread discards blocks and
    // delivers nothing.
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= RBUF_DDR_SIZE)
    {
        m_Ring = m_Window->Data();
        m_Log.debug("VcuDecoderInput: map success");
    }
    else
    {
        m_Log.error("VcuDecoderInput: map failed, %s at 0x%llx size 0x%x", MEM_DEV,
                    static_cast<unsigned long long>(RBUF_DDR_BASE), RBUF_DDR_SIZE);
    }
    // The ring is disabled while its base address and geometry are written and enabled again last,
    // so the FPGA does not run with half of the new layout.
    m_Registers.Write(REG_ENABLE, 0);
    m_Registers.Write(REG_CONSUME, 0);
    m_Registers.Write(REG_BASE_HIGH, static_cast<uint32_t>(RBUF_DDR_BASE >> 32));
    m_Registers.Write(REG_BASE_LOW, static_cast<uint32_t>(RBUF_DDR_BASE));
    m_Registers.Write(REG_BLOCK_COUNT, RBUF_BLK_NUM);
    m_Registers.Write(REG_BLOCK_SIZE, RBUF_BLK_SIZE);
    m_Registers.Write(REG_ENABLE, 1);
    m_LastBitrateUs = XP::Time::GetTicks1M();
    m_Thread.SetAffinity(THREAD_CPU);
    // Started last, since the first pass may already use the registers, m_Ring and the bit-rate
    // clock.
    if (!m_Thread.Run())
    {
        m_Log.error("VcuDecoderInput: cannot start the read thread");
    }
}

VcuDecoderInput::~VcuDecoderInput()
{
    m_Log.debug("~VcuDecoderInput: destruct");
    // A stopped thread may sleep on m_Wake, which the cancellation does not reach: it ends at
    // the next pass instead.
    m_Quit.store(true, std::memory_order_release);
    m_Wake.Post();
    m_Thread.Cancel();
}

// The copy is made without a lock and ReadBlock reads m_Config on the read thread, so call this
// while the reader is stopped.
void VcuDecoderInput::Configure(const VcuDecodeInputConfig_t& config)
{
    m_Config = config;
}

// Forgetting codec and GOP mode makes the first block with a known payload type announce both
// again, even if the stream is the same as before the stop. The flags are set before the post, so
// the woken thread finds m_Running true.
void VcuDecoderInput::Start()
{
    m_Log.debug("Start: start reading");
    m_Codec = HC_CODEC_NONE;
    m_GopMode = HC_STREAM_GOP_MODE_NONE;
    m_LastContinuity = 0;
    m_BlockLogCount = 0;
    m_Registers.Write(REG_ENABLE, 1);
    m_RingEnabled.store(true, std::memory_order_release);
    m_Running.store(true, std::memory_order_release);
    m_Wake.Post();
}

// Clears m_Running before raising the request, because the thread looks at the request only when
// it is not running. The thread then empties the ring, clears the bit rate and acknowledges. After
// STOP_WAIT_MS the ring is disabled even without an acknowledgement.
void VcuDecoderInput::Stop()
{
    m_Log.debug("Stop: stop reading");
    m_Running.store(false, std::memory_order_release);
    m_StopRequested.store(true, std::memory_order_release);
    // On the read thread itself no acknowledgement can come: the wait runs out, and the
    // thread's later acknowledgement spares the next Stop its wait.
    m_Wake.Post();
    (void)m_StopDone.Wait(STOP_WAIT_MS);
    m_Registers.Write(REG_ENABLE, 0);
    m_RingEnabled.store(false, std::memory_order_release);
}

// A codec is fired when it differs from m_Codec, which stays unchanged while nobody subscribes; a
// late subscriber therefore still learns the current codec from the next block. The GOP mode works
// the same way.
size_t VcuDecoderInput::SubscribeStreamCodec(const XP::CFunctor<void(const HcCodec_e&)>& functor)
{
    return m_Codecs.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeStreamCodec(const XP::CFunctor<void(const HcCodec_e&)>& functor)
{
    return m_Codecs.Unsubscribe(functor);
}

size_t VcuDecoderInput::SubscribeStreamGopMode(const XP::CFunctor<void(const HcStreamGopMode_e&)>& functor)
{
    return m_GopModes.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeStreamGopMode(const XP::CFunctor<void(const HcStreamGopMode_e&)>& functor)
{
    return m_GopModes.Unsubscribe(functor);
}

// With assembleNalu set, the fragment is a view of m_Nalu, which the next unit overwrites; a
// subscriber that keeps the bytes must copy them.
size_t VcuDecoderInput::SubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor)
{
    return m_Fragments.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor)
{
    return m_Fragments.Unsubscribe(functor);
}

size_t VcuDecoderInput::SubscribeRawFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor)
{
    return m_RawFragments.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeRawFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor)
{
    return m_RawFragments.Unsubscribe(functor);
}

size_t VcuDecoderInput::SubscribeVideoBitrate(const XP::CFunctor<void(unsigned long)>& functor)
{
    return m_Bitrates.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeVideoBitrate(const XP::CFunctor<void(unsigned long)>& functor)
{
    return m_Bitrates.Unsubscribe(functor);
}

size_t VcuDecoderInput::SubscribeEndOfStream(const XP::CFunctor<void()>& functor)
{
    return m_EndOfStream.Subscribe(functor);
}

size_t VcuDecoderInput::UnsubscribeEndOfStream(const XP::CFunctor<void()>& functor)
{
    return m_EndOfStream.Unsubscribe(functor);
}

// Does nothing when the published rate is already 0, so subscribers do not get repeated zeros.
void VcuDecoderInput::ResetInputBitrate()
{
    if (m_PublishedBitrate != 0)
    {
        ClearInputBitrate();
    }
}

void VcuDecoderInput::ClearInputBitrate()
{
    m_Bitrate.Reset();
    m_PublishedBitrate = 0;
    m_Bitrates.Fire(0);
    // Restarts the measuring period, so that the next rate does not average over the time before
    // the reset.
    m_LastBitrateUs = XP::Time::GetTicks1M();
}

uint32_t VcuDecoderInput::ReadIndex()
{
    // The mask keeps the index inside the ring and works as a modulo only while RBUF_BLK_NUM is a
    // power of two.
    return m_Registers.Read(REG_READ_INDEX) & (RBUF_BLK_NUM - 1);
}

uint32_t VcuDecoderInput::WriteIndex()
{
    return m_Registers.Read(REG_WRITE_INDEX) & (RBUF_BLK_NUM - 1);
}

// One 0-1-0 pulse gives back one block. The read index belongs to the hardware; the code here only
// reads it, so every block taken needs exactly one pulse.
void VcuDecoderInput::ConsumeBlock()
{
    m_Registers.Write(REG_CONSUME, 0);
    m_Registers.Write(REG_CONSUME, 1);
    m_Registers.Write(REG_CONSUME, 0);
}

// Reads both indices again for each block, as the FPGA may still be writing. The bound on the loop
// keeps a fast stream from holding the thread here forever.
void VcuDecoderInput::ClearRingBuffer()
{
    for (uint32_t i = 0; i < CLEAR_MAX_BLOCKS; ++i)
    {
        if (ReadIndex() == WriteIndex())
        {
            return;
        }
        ConsumeBlock();
    }
}

// One pass of the read thread: true asks for another, false ends the thread.
bool VcuDecoderInput::ProcessReadThread()
{
    if (m_Quit.load(std::memory_order_acquire))
    {
        return false;
    }
    // Without a mapping there is nothing to read: the ring is only kept from filling.
    if (!m_Running.load(std::memory_order_acquire) || m_Ring == nullptr)
    {
        // A stop empties what the stopped stream left; a reader without a mapping keeps the ring
        // from filling on a timer. A stopped reader leaves the ring to the first pass after
        // Start (see the header).
        const bool stopping = m_StopRequested.exchange(false, std::memory_order_acq_rel);
        if (stopping || m_Ring == nullptr)
        {
            ClearRingBuffer();
        }
        // The rate goes to 0 before the acknowledgement, so a Stop that was acknowledged in time
        // returns with the zero already published.
        if (stopping)
        {
            if (m_PublishedBitrate != 0)
            {
                ClearInputBitrate();
            }
            m_StopDone.Post();
        }
        // Only an enabled ring without a mapping needs the timer; otherwise the thread sleeps on
        // m_Wake and reacts to Start, Stop or the destructor at once.
        if (m_Ring == nullptr && m_RingEnabled.load(std::memory_order_acquire))
        {
            (void)XP::CThread::Sleep(DRAIN_PERIOD_MS);
        }
        else
        {
            (void)m_Wake.Wait(STOPPED_WAIT_MS);
        }
        return true;
    }
    const uint32_t read = ReadIndex();
    const uint32_t write = WriteIndex();
    if (read == write)
    {
        (void)XP::CThread::SleepUs(IDLE_POLL_US);
        if (++m_IdlePolls > IDLE_POLLS_TO_CLEAR)
        {
            // Held at the limit so the counter cannot overflow during a long silence; the next
            // empty poll passes the limit again.
            m_IdlePolls = IDLE_POLLS_TO_CLEAR;
            if (m_PublishedBitrate != 0)
            {
                ClearInputBitrate();
            }
        }
        return true;
    }
    // Blocks the FPGA can still write: read 10 and write 4 leave 6, read 4 and write 10 leave
    // RBUF_BLK_NUM - 6.
    const uint32_t free = read > write ? read - write : read + RBUF_BLK_NUM - write;
    // Too far behind to catch up: the whole backlog is discarded unread, before the FPGA reaches
    // unread blocks. The lost blocks normally show up as a continuity error afterwards.
    if (free <= ALMOST_FULL_BLOCKS)
    {
        m_Log.debug("ProcessReadThread: rbuf almost full, empty size %u", free);
        ClearRingBuffer();
        return true;
    }
    m_IdlePolls = 0;
    // Runs to the write index sampled above; blocks that arrive meanwhile wait for the next pass.
    // An end-of-stream block breaks off early, so m_Running is checked again before anything
    // behind it is read.
    for (uint32_t index = read; index != write; index = (index + 1) & (RBUF_BLK_NUM - 1))
    {
        if (!ReadBlock(index))
        {
            break;
        }
    }
    return true;
}

bool VcuDecoderInput::ReadBlock(uint32_t index)
{
    uint8_t head[RBUF_BLK_HEAD_SIZE];
    const uint8_t* block = m_Ring + size_t{index} * RBUF_BLK_SIZE;
    // Copied out once, so that the parsed header and the raw fragment come from the same bytes.
    std::memcpy(head, block, sizeof head);
    const BlockHeader_t header = ParseHeader(head);
    // Such a block delivers no payload and leaves the continuity state untouched, but it must
    // still be consumed or the next pass would meet it again.
    if (header.endOfStream)
    {
        m_EndOfStream.Fire();
        ConsumeBlock();
        return false;
    }

    FrameTiming_t& timing = FrameTiming();
    // The modulo accepts the wrap: after 63 the expected value is (63 + 1) % 64 = 0.
    if (header.continuity == (m_LastContinuity + 1) % CONTINUITY_MODULO)
    {
        timing.continuityErrorReported = false;
    }
    else if (!timing.continuityErrorReported)
    {
        m_Log.warn("ReadBlock: cc error old %d new %d, rd addr %08x", m_LastContinuity, header.continuity,
                   index * RBUF_BLK_SIZE);
        timing.continuityErrorReported = true;
    }
    m_LastContinuity = header.continuity;

    HcCodec_e codec;
    HcStreamGopMode_e gopMode;
    StreamOf(header.payloadType, codec, gopMode);
    // GOP mode and codec are fired before the payload, so subscribers can prepare for a new stream
    // before its first fragment arrives.
    if (gopMode != m_GopMode && !m_GopModes.IsEmpty())
    {
        m_GopMode = gopMode;
        m_GopModes.Fire(m_GopMode);
    }
    if (codec != m_Codec && !m_Codecs.IsEmpty())
    {
        m_Codec = codec;
        m_Codecs.Fire(m_Codec);
        // The old stream's rate says nothing about the new one.
        if (m_PublishedBitrate != 0)
        {
            ClearInputBitrate();
        }
    }

    if (m_Config.logFreq != 0 && ++m_BlockLogCount % m_Config.logFreq == 0)
    {
        m_Log.debug(
            "ReadBlock: rd addr %08x, cc %02x, pt %02x, size %u, cut %x, ntp_s %u, ntp_nsec %u, ts %u, codec "
            "%u",
            index * RBUF_BLK_SIZE, header.continuity, header.payloadType, header.size, header.cut,
            header.ntpSeconds, header.ntpNanoseconds, header.timestamp, static_cast<unsigned>(m_Codec));
    }
    // Without the clamp a larger announced size would read on into the following block.
    const uint32_t length = std::min(header.size, RBUF_BLK_PAYLOAD_SIZE);
    const uint8_t* payload = block + RBUF_BLK_HEAD_SIZE;

    const uint64_t now = XP::Time::GetTicks1M();
    if (timing.previousMarker && !header.marker)
    {
        timing.frameStartUs = now;
        timing.frameStart90k = m_FrameReader.GetTimeStamp90kTicks();
        if (m_Config.logDelayTarget != 0)
        {
            // 90 ticks are one millisecond, and the division drops the rest: 1850 ticks give 20
            // ms, thus 20000 µs. The unsigned subtraction stays right when the 90 kHz counter
            // wraps between the two stamps.
            const uint32_t delay = (timing.frameStart90k - header.timestamp) / 90 * 1000;
            if (delay > m_Config.logDelayTarget + m_Config.logDelayTolerance ||
                delay < m_Config.logDelayTarget - m_Config.logDelayTolerance)
            {
                m_Log.warn("ReadBlock: Frame cur90kTs %u, frame90kTs %u, delay %uus", timing.frameStart90k,
                           header.timestamp, delay);
            }
        }
    }
    if (header.marker && m_Config.logFrameDurationMaxTolerance != 0)
    {
        const uint64_t duration = now - timing.frameStartUs;
        if (duration >= m_Config.logFrameDurationMaxTolerance)
        {
            m_Log.warn("ReadBlock: Frame duration %luus is greater than max tolerance %u",
                       static_cast<unsigned long>(duration), m_Config.logFrameDurationMaxTolerance);
        }
    }
    // frameStart90k changes only when a frame opens, so with local timestamps the blocks of one
    // frame share a pts.
    const uint32_t timestamp =
        m_Config.logLocalTimestampEnable == 1 ? timing.frameStart90k : header.timestamp;
    timing.previousMarker = header.marker;
    const Cmf::Pcr pts(uint64_t{timestamp}, 0);

    if (m_Config.assembleNalu)
    {
        if (m_NaluFill + length > NALU_BUF_MAX_SIZE)
        {
            // The unit cannot be whole any more: drop it and go on with the next block.
            m_Log.error("ReadBlock: copy nalu fragment overflow, fill %u + %u bytes", m_NaluFill, length);
            m_NaluFill = 0;
            // The early return has to release the block itself, otherwise the read index would
            // stay and the same block would come back.
            ConsumeBlock();
            return true;
        }
        std::memcpy(m_Nalu.get() + m_NaluFill, payload, length);
        m_NaluFill += length;
        if (header.cut == 0 || header.cut == 3)
        {
            m_Fragments.Fire(
                Cmf::Fragment(XP::CSlice<unsigned char>::View(m_Nalu.get(), m_NaluFill), pts, false));
            m_NaluFill = 0;
        }
    }
    else
    {
        m_Fragments.Fire(Cmf::Fragment(XP::CSlice<unsigned char>(payload, length), pts, false));
    }

    // Built per block, even when units are assembled, and only for a subscriber, which saves the
    // allocation and copies. The header goes out unchanged, so its size field can exceed the
    // clamped payload behind it.
    if (!m_RawFragments.IsEmpty())
    {
        XP::CSlice<unsigned char> raw(RBUF_BLK_HEAD_SIZE + length);
        std::memcpy(raw.GetData(), head, RBUF_BLK_HEAD_SIZE);
        std::memcpy(raw.GetData() + RBUF_BLK_HEAD_SIZE, payload, length);
        m_RawFragments.Fire(Cmf::Fragment(std::move(raw), pts, false));
    }

    // Counts payload without headers. The rate is published from here, by the first block after
    // more than a second; a silent stream is handled by the idle polls instead.
    m_Bitrate.AddBytes(length);
    if (now - m_LastBitrateUs > BITRATE_PERIOD_US)
    {
        m_PublishedBitrate = m_Bitrate.CalculateBitrate();
        m_Bitrates.Fire(m_PublishedBitrate);
        m_LastBitrateUs = now;
    }
    // Comes after all uses of payload, which points into the ring: once released, the block may be
    // overwritten by the FPGA.
    ConsumeBlock();
    return true;
}
