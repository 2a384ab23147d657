/*
 * Feeds coded video into a ring that hardware drains: a fragment is checked against the free
 * space, copied in at the write pointer, padded if it closes a unit, and only then made visible by
 * moving that pointer. The write position lives in the pointer register alone, so the reset in
 * Start is enough to bring the next write back to offset 0. Empty fragments are replaced by small
 * units built once in the constructor, and Stop sends its closing unit down the same path. Start
 * has to come first, because fragments are ignored while idle.
 */
#include "codec/VcuEncoderOutput.h"

#include <atomic>
#include <cstring>

#include <log4cpp/Category.hh>

#include "cmf/AvcNal.h"
#include "cmf/HevcNal.h"
#include "codec/CodecUnitDevices.h"
#include "drivers/FpgaMemAdapter.h"
#include "hw/HardwareSeam.h"

const char* const VcuEncoderOutput::MEM_DEV = CodecUnitDevices::MEM_DEV;

namespace
{
constexpr uint8_t START_CODE[] = {0x00, 0x00, 0x01};
// The rest of a filler unit after its header: the payload bytes, then the stop bit.
constexpr uint8_t FILLER_PAYLOAD_AVC[] = {0xEE, 0xEE, 0x80};
// One byte shorter than the AVC payload, but the HEVC header has two bytes instead of one, so both
// filler units come to 7 bytes.
constexpr uint8_t FILLER_PAYLOAD_HEVC[] = {0xEE, 0x80};

std::vector<uint8_t> AvcUnit(uint8_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> unit(std::begin(START_CODE), std::end(START_CODE));
    unit.push_back(Cmf::AvcNal(false, 0, type).GetHeader());
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
}

std::vector<uint8_t> HevcUnit(uint8_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> unit(std::begin(START_CODE), std::end(START_CODE));
    const Cmf::HevcNal nal(false, type, 0, 1);
    const auto& header = nal.GetHeader();
    unit.insert(unit.end(), header.begin(), header.end());
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
}
}  // namespace

VcuEncoderOutput::VcuEncoderOutput() : VcuEncoderOutput(FpgaMemAdapter::Instance()) {}

VcuEncoderOutput::VcuEncoderOutput(IMemAdapter& registers)
    : m_Log(log4cpp::Category::getInstance("qvl.vcuencout")),
      m_Registers(registers),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, DDR_RBUF_BASE, DDR_RBUF_SIZE)),
      m_AvcFiller(
          AvcUnit(Cmf::AvcNal::TYPE_FILLER, {std::begin(FILLER_PAYLOAD_AVC), std::end(FILLER_PAYLOAD_AVC)})),
      m_HevcFiller(HevcUnit(Cmf::HevcNal::TYPE_FILLER,
                            {std::begin(FILLER_PAYLOAD_HEVC), std::end(FILLER_PAYLOAD_HEVC)})),
      m_AvcEndOfStream(AvcUnit(Cmf::AvcNal::TYPE_END_OF_STREAM, {})),
      m_HevcEndOfBitstream(HevcUnit(Cmf::HevcNal::TYPE_END_OF_BITSTREAM, {}))
{
    // A window shorter than the ring counts as a failure, because CopyToRing may write at every
    // offset below DDR_RBUF_SIZE.
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= DDR_RBUF_SIZE)
    {
        // Points into memory owned by m_Window, so it is valid only as long as that window is
        // kept.
        m_Ring = m_Window->Data();
        m_Log.debug("VcuEncoderOutput: map success");
    }
    else
    {
        m_Log.error("VcuEncoderOutput: map failed, %s at 0x%llx size 0x%x", MEM_DEV,
                    static_cast<unsigned long long>(DDR_RBUF_BASE), DDR_RBUF_SIZE);
    }
}

VcuEncoderOutput::~VcuEncoderOutput()
{
    m_Log.debug("~VcuEncoderOutput: destruct");
}

void VcuEncoderOutput::Configure(const VcuEncodeOutputConfig_t& config)
{
    m_LogFreq = config.logFreq;
    m_UnitCount = 0;
}

void VcuEncoderOutput::ReceiveCodec(const Vcu::Codec_e& codec)
{
    m_Codec = codec;
    m_Log.debug("ReceiveCodec: receive codec %s", Vcu::GetCodecName(codec));
}

bool VcuEncoderOutput::Start()
{
    m_Log.debug("Start: start writing");
    ResetRingBuffer();
    // Set after the reset, so that no fragment is placed by pointers left from an earlier run.
    m_Writing = true;
    return true;
}

void VcuEncoderOutput::ResetRingBuffer()
{
    // The packetiser restarts from offset 0 when the ring is enabled again, so the write
    // pointer is cleared while it is off.
    m_Registers.Write(REG_ENABLE, 0);
    m_Registers.Write(REG_BASE_HIGH, static_cast<uint32_t>(DDR_RBUF_BASE >> 32));
    m_Registers.Write(REG_BASE_LOW, static_cast<uint32_t>(DDR_RBUF_BASE));
    m_Registers.Write(REG_SIZE, DDR_RBUF_SIZE);
    m_Registers.Write(REG_WRITE_POINTER, 0);
    m_Registers.Write(REG_ENABLE, 1);
    m_Log.debug("ResetRingBuffer: reset ring buffer");
}

void VcuEncoderOutput::Stop()
{
    m_Log.debug("Stop: stop writing");
    m_Writing = false;
    m_StopRequested = true;
    // Runs on the caller's thread. With m_Writing already false, m_StopRequested alone lets this
    // empty fragment through and selects the end unit instead of filler.
    ReceiveFragment(Cmf::Fragment());
    if (!m_StopDone.Wait(STOP_WAIT_MS))
    {
        m_Log.warn("Stop: end of stream not confirmed within %u ms", STOP_WAIT_MS);
    }
}

void VcuEncoderOutput::AcknowledgeStop()
{
    // The exchange lets one caller at most post per request; a second post would stay in the
    // semaphore and let a later Stop return early.
    if (m_StopRequested.exchange(false))
    {
        m_StopDone.Post();
    }
}

void VcuEncoderOutput::ReceiveFragment(const Cmf::Fragment& fragment)
{
    if (!m_Writing && !m_StopRequested)
    {
        return;
    }
    if (m_Ring == nullptr)
    {
        // Nothing can be written, but without this Stop would sit out its full timeout.
        AcknowledgeStop();
        return;
    }
    // Masked: a pointer register must never make an offset outside the ring.
    const uint32_t rd = m_Registers.Read(REG_READ_POINTER) & POINTER_MASK;
    const uint32_t wr = m_Registers.Read(REG_WRITE_POINTER) & POINTER_MASK;
    // Equal pointers mean an empty ring, so the whole size is free. After a wrap, rd 0x200 and wr
    // 0xFFFE00 give 0x400 free bytes.
    const uint32_t free = rd > wr ? rd - wr : rd + DDR_RBUF_SIZE - wr;

    const uint8_t* data = fragment.GetData();
    size_t length = fragment.GetSize();
    bool endsUnit = fragment.GetPts().IsValid();
    if (length == 0 || data == nullptr)
    {
        const bool hevc = m_Codec == Vcu::CODEC_HEVC;
        const std::vector<uint8_t>& unit = m_StopRequested ? (hevc ? m_HevcEndOfBitstream : m_AvcEndOfStream)
                                                           : (hevc ? m_HevcFiller : m_AvcFiller);
        data = unit.data();
        length = unit.size();
        endsUnit = true;
    }
    // The same test for the filler and end-of-stream units as for data: they too would
    // overwrite bytes the packetiser has not read.
    if (length + PADDING_ZERO_BYTES >= free)
    {
        m_Log.warn("ReceiveFragment: dropping data to prevent the fifo from getting full");
        m_Log.warn("ReceiveFragment: rd pos %u, wr pos %u, empty size %u, frag size %zu", rd, wr, free,
                   length);
        AcknowledgeStop();
        return;
    }

    uint32_t next = CopyToRing(wr, data, length);
    // Without a valid presentation time the unit stays open: its bytes are published unpadded and
    // the next fragment continues right behind them.
    if (endsUnit)
    {
        const bool counted = next != DDR_RBUF_SIZE - PADDING_ZERO_BYTES;
        next = PadUnit(next);
        if (m_LogFreq != 0 && counted && ++m_UnitCount % m_LogFreq == 0)
        {
            m_Log.debug("ReceiveFragment: frame %u: wr next %08x [old: rd %08x empty %u]", m_UnitCount, next,
                        rd, free);
        }
    }
    // The packetiser reads every byte below the published pointer.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_Registers.Write(REG_WRITE_POINTER, next);
    AcknowledgeStop();
}

uint32_t VcuEncoderOutput::CopyToRing(uint32_t offset, const uint8_t* data, size_t length)
{
    // Splits a copy that crosses the end: offset 0xFFFFFE with length 5 puts 2 bytes at the end
    // and 3 at the start, and returns 3. Without a wrap the second part has length 0.
    const size_t first = length < DDR_RBUF_SIZE - offset ? length : DDR_RBUF_SIZE - offset;
    if (data != nullptr)
    {
        std::memmove(m_Ring + offset, data, first);
        std::memmove(m_Ring, data + first, length - first);
    }
    else
    {
        std::memset(m_Ring + offset, 0, first);
        std::memset(m_Ring, 0, length - first);
    }
    return static_cast<uint32_t>((offset + length) & POINTER_MASK);
}

uint32_t VcuEncoderOutput::PadUnit(uint32_t offset)
{
    const uint32_t end = offset + PADDING_ZERO_BYTES;
    // The outer modulo turns a full block of padding into none when the zeros already end on a
    // boundary. Offset 1000 gives end 1006 and padding 18, so the result is 1024; offset 506 gives
    // end 512 and padding 0.
    const uint32_t padding = (RBUF_RD_BLK_SIZE - end % RBUF_RD_BLK_SIZE) % RBUF_RD_BLK_SIZE;
    return CopyToRing(offset, nullptr, PADDING_ZERO_BYTES + padding);
}
