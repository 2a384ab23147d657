/*
 * Turns coded audio units into numbered 512-byte slots and writes them to the ring that the FPGA
 * transmits. ReceiveTimestamp queues capture records; ReceiveAccessUnit takes the one that belongs
 * to its unit, builds the packet, cuts it into slots and moves the write offset after each. Units
 * are ignored until Start has reset the ring and emptied the queue. The slot counter and the
 * fallback record are shared by all writers in the process, while the queue belongs to one writer.
 */
#include "audio/AudioFragmentOutput.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "cmf/Pcr.h"

namespace
{

using Codec_e = Cmf::AudioCodecInfo_t::Codec_e;

// The slot counter: process-wide, incremented before each slot, never reset.
std::atomic<uint8_t> g_SlotCounter{0};

// The record the oldest-record rule last returned, for lookups on an empty queue. Process-wide;
// g_FallbackMutex serialises it between writers of several rings.
std::mutex g_FallbackMutex;
AudioFragmentOutput::TimestampInfo_t g_Fallback;

// Added to a unit's PTS to form its lookup key: a unit with PTS 0 asks for the record with pts
// 90000.
constexpr uint64_t KEY_STEP = 90000;
constexpr uint32_t TX_RING_BASE_LOW = static_cast<uint32_t>(AudioFragmentOutput::RBUF_DDR_BASE & 0xFFFFFFFFU);
constexpr uint32_t TX_RING_BASE_HIGH = static_cast<uint32_t>(AudioFragmentOutput::RBUF_DDR_BASE >> 32);

// ADTS sampling-frequency indexes 0 to 11.
constexpr unsigned ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};
// Index 3 is 48000 Hz, used for a rate that is not in the table.
constexpr unsigned ADTS_DEFAULT_INDEX = 3;

// The AC-3 family's codec codes (see AudioCodecInfo.h), dumped as ".ac3".
constexpr uint32_t AC3_FAMILY[] = {Cmf::AudioCodecInfo_t::CODEC_AC3, 8, 10};

void PutBig32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

}  // namespace

void PrintTo(const AudioFragmentOutput::TimestampInfo_t& info, std::ostream* os)
{
    *os << "{pts " << info.pts << ", " << info.word1 << ", " << info.word2 << ", " << info.word3 << "}";
}

AudioFragmentOutput::AudioFragmentOutput(IMemAdapter& fpga)
    : m_Fpga(fpga),
      m_Log(log4cpp::Category::getInstance("qvl.AudioFragmentOutput")),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, RBUF_DDR_BASE, RBUF_DDR_SIZE)),
      m_Dump(DUMP_SWITCH, DUMP_LIMIT)
{
    // Without a full-size mapping m_Ring stays null: WriteSlot then skips the copy but still moves
    // the write offset.
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= RBUF_DDR_SIZE)
    {
        m_Ring = m_Window->Data();
    }
    else
    {
        m_Log.error("AudioFragmentOutput: ring window 0x%llx (%u bytes) not mapped, slots will not be copied",
                    static_cast<unsigned long long>(RBUF_DDR_BASE), RBUF_DDR_SIZE);
    }
}

AudioFragmentOutput::~AudioFragmentOutput() = default;

void AudioFragmentOutput::Start()
{
    m_Log.debug("Start: start writing");
    ResetRingBuffer();
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Emptied before m_Running is set, so the first unit of this run cannot match a record
        // from an earlier one.
        m_Queue.clear();
    }
    m_Running = true;
}

void AudioFragmentOutput::Stop()
{
    m_Log.debug("Stop: stop writing");
    // Only stops later units. One that has passed the check in ReceiveAccessUnit is still written
    // to its last slot, and the ring stays enabled.
    m_Running = false;
}

void AudioFragmentOutput::ResetRingBuffer()
{
    // Disabled first and enabled last, so the FPGA does not run on a half-written base or size.
    // The write offset restarts at 0.
    m_Fpga.Write(REG_ENABLE, 0);
    m_Fpga.Write(REG_BASE_HIGH, TX_RING_BASE_HIGH);
    m_Fpga.Write(REG_BASE_LOW, TX_RING_BASE_LOW);
    m_Fpga.Write(REG_SLOT_SIZE, RBUF_BLK_SIZE);
    m_Fpga.Write(REG_RING_SIZE, RBUF_DDR_SIZE);
    m_Fpga.Write(REG_WRITE_OFFSET, 0);
    m_Fpga.Write(REG_ENABLE, 1);
    m_Log.debug("ResetRingBuffer: reset ring buffer");
}

void AudioFragmentOutput::ReceiveTimestamp(unsigned long pts, unsigned int word1, unsigned int word2,
                                           unsigned int word3)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    // A full queue drops the new record and keeps the older ones.
    if (m_Queue.size() < TIMESTAMP_QUEUE_LIMIT)
    {
        m_Queue.push_back(TimestampInfo_t{pts, word1, word2, word3});
    }
}

AudioFragmentOutput::TimestampInfo_t AudioFragmentOutput::GetTimestampInfo(unsigned long key)
{
    // Lock order is queue first, then fallback; any new code that takes both must keep it.
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    std::lock_guard<std::mutex> fallbackLock(g_FallbackMutex);
    if (m_Queue.empty())
    {
        return g_Fallback;
    }
    // Capture keys count on past the 33 bits of the coded units' time stamps.
    const uint64_t wanted = key % Cmf::Pcr::BASE_WRAP;
    // Both sides are reduced by the wrap, so a record whose pts is one wrap plus 90000 still
    // matches the key 90000.
    const auto match = std::find_if(m_Queue.begin(), m_Queue.end(),
                                    [wanted](const TimestampInfo_t& record)
                                    { return record.pts % Cmf::Pcr::BASE_WRAP == wanted; });
    if (match != m_Queue.end())
    {
        const TimestampInfo_t record = *match;
        // An exact match leaves the fallback and the other records alone. With 90000 and 180000
        // queued, key 180000 takes the second; key 270000 then finds no match and takes 90000 as
        // the oldest.
        m_Queue.erase(match);
        return record;
    }
    g_Fallback = m_Queue.front();
    m_Queue.pop_front();
    return g_Fallback;
}

unsigned AudioFragmentOutput::GetTranslateAdtsAudioSampleRate(unsigned rate)
{
    const auto* it = std::find(std::begin(ADTS_RATES), std::end(ADTS_RATES), rate);
    return it != std::end(ADTS_RATES) ? static_cast<unsigned>(it - std::begin(ADTS_RATES))
                                      : ADTS_DEFAULT_INDEX;
}

XP::CSlice<unsigned char> AudioFragmentOutput::BuildAdtsHeader(const Cmf::AudioAccessUnit& unit)
{
    // Profile 0 and channel configuration 2 are what the unit's receivers expect, whatever the
    // coded profile: decoders take the object type from the payload as well.
    const unsigned index = GetTranslateAdtsAudioSampleRate(unit.GetCodecInfo().sampleRate);
    // The length field counts the header too: a unit of 364 bytes gives 371, written as 0x80,
    // 0x2E, 0x7F in bytes 3 to 5. The field has 13 bits, enough for a unit of up to 8184 bytes.
    const size_t length = unit.GetSize() + ADTS_HEADER_SIZE;
    XP::CSlice<unsigned char> header(ADTS_HEADER_SIZE);
    header[0] = 0xFF;
    header[1] = 0xF1;
    header[2] = static_cast<unsigned char>(index << 2);
    // 0x80 holds the low two bits of channel configuration 2; its top bit is the 0 at the end of
    // byte 2.
    header[3] = static_cast<unsigned char>(0x80 | ((length >> 11) & 0x03));
    header[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
    header[5] = static_cast<unsigned char>(((length & 7) << 5) | 0x1F);
    header[6] = 0xFC;
    return header;
}

XP::CSlice<unsigned char> AudioFragmentOutput::ConstructAudioPacket(const Cmf::AudioAccessUnit& unit)
{
    const uint32_t codec = unit.GetCodecInfo().codec;
    if (codec == Cmf::AudioCodecInfo_t::CODEC_AAC_RAW)
    {
        const XP::CSlice<unsigned char> header = BuildAdtsHeader(unit);
        XP::CSlice<unsigned char> packet(ADTS_HEADER_SIZE + unit.GetSize());
        std::copy(header.begin(), header.end(), packet.begin());
        // An empty unit may have no data pointer, and memcpy must not be given a null one even for
        // 0 bytes.
        if (unit.GetSize() != 0)
        {
            std::memcpy(packet.GetData() + ADTS_HEADER_SIZE, unit.GetData(), unit.GetSize());
        }
        return packet;
    }
    // These codecs go out as they are, with no header added.
    if (codec >= 1 && codec <= 3)
    {
        return XP::CSlice<unsigned char>(unit.GetData(), unit.GetSize());
    }
    if (codec <= 12)
    {
        log4cpp::Category::getInstance("qvl.AudioFragmentOutput")
            .warn("ConstructAudioPacket: The codec(%u) is unsupported", codec);
    }
    // Codes above 12 come here without a warning. The caller still writes one slot for an empty
    // packet, with a header and no payload.
    return XP::CSlice<unsigned char>();
}

void AudioFragmentOutput::ReceiveAccessUnit(const Cmf::AudioAccessUnit& unit)
{
    if (!m_Running)
    {
        return;
    }
    const unsigned long key = static_cast<unsigned long>(unit.GetPts().GetBase() + KEY_STEP);
    // Looked up once per unit, so all fragments of a unit carry the same three words and a unit
    // uses up at most one record.
    const TimestampInfo_t stamp = GetTimestampInfo(key);
    const XP::CSlice<unsigned char> packet = ConstructAudioPacket(unit);
    const size_t length = packet.GetLength();
    // A packet of up to 496 bytes fits one slot.
    if (length + SLOT_HEADER_SIZE <= RBUF_BLK_SIZE)
    {
        WriteSlot(POSITION_WHOLE, 0, stamp, packet.GetData(), length);
    }
    else
    {
        // n + 1 fragments; when the length is a multiple of the payload, the last carries none.
        const size_t last = length / SLOT_PAYLOAD_SIZE;
        // A packet of 1000 bytes has last = 2 and gives fragments of 496, 496 and 8 bytes; one of
        // 992 bytes gives 496, 496 and 0.
        for (size_t i = 0; i <= last; ++i)
        {
            const Position_e position =
                i == 0 ? POSITION_FIRST : (i == last ? POSITION_LAST : POSITION_MIDDLE);
            const size_t size = i < last ? SLOT_PAYLOAD_SIZE : length - last * SLOT_PAYLOAD_SIZE;
            WriteSlot(position, static_cast<unsigned>(i), stamp, packet.GetData() + i * SLOT_PAYLOAD_SIZE,
                      size);
        }
    }
    WriteAudioFile(static_cast<Codec_e>(unit.GetCodecInfo().codec), packet);
}

// Builds the slot on the stack, copies it to the ring and then publishes it. size must not exceed
// SLOT_PAYLOAD_SIZE, as the buffer holds exactly one slot; both calls in ReceiveAccessUnit keep to
// this.
void AudioFragmentOutput::WriteSlot(Position_e position, unsigned index, const TimestampInfo_t& stamp,
                                    const unsigned char* payload, size_t size)
{
    unsigned char slot[RBUF_BLK_SIZE];
    // The position sits in the top two bits, so a position value of 2 gives 0xA0.
    slot[0] = static_cast<unsigned char>((position << 6) | 0x20);
    slot[1] = static_cast<unsigned char>(index & 0xFF);
    // fetch_add returns the old value, hence the + 1: the first slot of the process carries 1, and
    // 255 is followed by 0.
    slot[2] = static_cast<unsigned char>(g_SlotCounter.fetch_add(1) + 1);
    slot[3] = 0;
    PutBig32(slot + 4, stamp.word1);
    PutBig32(slot + 8, stamp.word2);
    PutBig32(slot + 12, stamp.word3);
    if (size != 0)
    {
        std::memcpy(slot + SLOT_HEADER_SIZE, payload, size);
    }
    const size_t bytes = SLOT_HEADER_SIZE + size;

    // The offset is read back from the FPGA for each slot instead of being kept here. The modulo
    // keeps the copy inside the ring whatever the register returns.
    const uint32_t offset = m_Fpga.Read(REG_WRITE_OFFSET) % RBUF_DDR_SIZE;
    if (m_Ring != nullptr)
    {
        // Splits a slot that would run past the end: with 100 bytes left, 100 go there and the
        // rest to the start of the ring. Only header and payload are copied; the remainder of the
        // slot keeps its old bytes.
        const size_t first = std::min<size_t>(bytes, RBUF_DDR_SIZE - offset);
        std::memcpy(m_Ring + offset, slot, first);
        std::memcpy(m_Ring, slot + first, bytes - first);
    }
    // The slot is complete in memory before the offset that hands it to the FPGA moves.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Advances by a whole slot even for a short payload, so slot starts stay 512 bytes apart, and
    // returns to 0 at the end of the ring.
    m_Fpga.Write(REG_WRITE_OFFSET, (offset + RBUF_BLK_SIZE) % RBUF_DDR_SIZE);
}

void AudioFragmentOutput::WriteAudioFile(Codec_e codec, const XP::CSlice<unsigned char>& packet)
{
    // Default for every codec not named below, including raw AAC, whose packet already has its
    // ADTS header here.
    const char* extension = ".aac";
    if (codec == Cmf::AudioCodecInfo_t::CODEC_MPEG_AUDIO)
    {
        extension = ".mp2";
    }
    else if (std::find(std::begin(AC3_FAMILY), std::end(AC3_FAMILY), codec) != std::end(AC3_FAMILY))
    {
        extension = ".ac3";
    }
    m_Dump.Append(std::string(DUMP_SWITCH) + extension, packet.GetData(), packet.GetLength());
}
