/*
 * Moves audio samples through a mapped memory window and drives the audio registers through the
 * adapter. The constructor maps the window once, and CheckBlock stands in front of both copy
 * operations. For an input block the samples go into the window first; WriteAudioInputMetadata
 * then describes the block and strobes it over. Metadata and MCLK share one scheme: values first,
 * then a 0, 1, 0 pulse on their strobe register.
 */
#include "drivers/DanteAudioHal.h"

#include <cstring>

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned REG_INPUT_METADATA_STROBE = 0x90750;
constexpr unsigned REG_INPUT_METADATA = 0x90754;
constexpr unsigned REG_INPUT_BLOCK = 0x90758;
constexpr unsigned REG_INPUT_REFERENCE_TIMESTAMP = 0x9075C;
constexpr unsigned REG_INPUT_MCLK = 0x90770;
constexpr unsigned REG_MCLK_REFERENCE = 0x90774;
constexpr unsigned REG_MCLK_STROBE = 0x90778;
constexpr unsigned DANTE_REG_OUTPUT_SOURCE = 0x907A0;
constexpr unsigned DANTE_REG_OUTPUT_VOLUME = 0x907A8;
constexpr unsigned REG_PTP_EPOCH_NS = 0x90A54;

constexpr unsigned MCLK_REFERENCE_HZ = 148500000;
// MCLK runs at 512 times the sample rate.
constexpr unsigned MCLK_SHIFT = 9;
}  // namespace

const char* const DanteAudioHal::MEM_DEV = "/dev/mem";

DanteAudioHal::DanteAudioHal(IMemAdapter& adapter)
    : m_Adapter(adapter),
      m_Mem(HW::CHardwareSeam::MapWindow(MEM_DEV, DANTE_DDR_BASE, DANTE_DDR_SIZE)),
      m_Log(log4cpp::Category::getInstance("quorvale.DanteAudioHal"))
{
    if (m_Mem && m_Mem->Data() != nullptr)
    {
        // Points into memory that m_Mem owns, so it must not outlive this object. It stays null
        // when mapping fails, which is what CheckBlock tests.
        m_Data = reinterpret_cast<uint32_t*>(m_Mem->Data());
        // Trust the smaller of what was asked and what was mapped.
        m_Size = m_Mem->Size() < DANTE_DDR_SIZE ? m_Mem->Size() : DANTE_DDR_SIZE;
    }
    else
    {
        m_Log.error("DanteAudioHal(): cannot map %s at 0x%08x, size 0x%x", MEM_DEV, DANTE_DDR_BASE,
                    DANTE_DDR_SIZE);
    }
}

DanteAudioHal::~DanteAudioHal() = default;

// Compares in an order that cannot wrap: the offset is checked against m_Size before the
// subtraction, and the remaining bytes are divided instead of multiplying words. With the full
// 0x40000-byte window, offset 0x3FFF8 leaves 8 bytes, so 2 words pass and 3 are refused. Only an
// overrun is logged here.
bool DanteAudioHal::CheckBlock(const char* function, unsigned byteOffset, size_t words) const
{
    if (m_Data == nullptr || byteOffset % ONE_WORD_BYTES != 0 || words == 0)
    {
        return false;
    }
    // A block past the end would write over whatever memory follows the window.
    if (byteOffset > m_Size || words > (m_Size - byteOffset) / ONE_WORD_BYTES)
    {
        m_Log.error("%s(): block of %zu words at offset 0x%x leaves the 0x%zx-byte window", function, words,
                    byteOffset, m_Size);
        return false;
    }
    return true;
}

void DanteAudioHal::WriteAudioInputData(unsigned byteOffset, const XP::CSlice<int>& data)
{
    if (CheckBlock("WriteAudioInputData", byteOffset, data.GetLength()))
    {
        std::memcpy(m_Data + byteOffset / ONE_WORD_BYTES, data.GetData(), data.GetLength() * ONE_WORD_BYTES);
    }
}

void DanteAudioHal::ReadAudioData(unsigned byteOffset, XP::CSlice<int>& data)
{
    if (CheckBlock("ReadAudioData", byteOffset, data.GetLength()))
    {
        std::memcpy(data.GetData(), m_Data + byteOffset / ONE_WORD_BYTES, data.GetLength() * ONE_WORD_BYTES);
    }
}

// The word and the block description must be in their registers before the strobe rises. The
// leading 0 gives a rising edge even if the strobe was left at 1.
void DanteAudioHal::WriteAudioInputMetadata(unsigned word, unsigned byteOffset, unsigned length)
{
    m_Adapter.Write(REG_INPUT_METADATA, word);
    m_Adapter.Write(REG_INPUT_BLOCK, byteOffset << 16 | (length & 0xFFFFU));
    m_Adapter.Write(REG_INPUT_METADATA_STROBE, 0);
    m_Adapter.Write(REG_INPUT_METADATA_STROBE, 1);
    m_Adapter.Write(REG_INPUT_METADATA_STROBE, 0);
}

// Shifting by 9 multiplies by 512: 48000 Hz becomes 24576000 Hz. The rate and its reference are
// written before the strobe pulse.
void DanteAudioHal::SetAudioInputMclk(unsigned sampleRate)
{
    m_Adapter.Write(REG_INPUT_MCLK, sampleRate << MCLK_SHIFT);
    m_Adapter.Write(REG_MCLK_REFERENCE, MCLK_REFERENCE_HZ);
    m_Adapter.Write(REG_MCLK_STROBE, 0);
    m_Adapter.Write(REG_MCLK_STROBE, 1);
    m_Adapter.Write(REG_MCLK_STROBE, 0);
}

void DanteAudioHal::SetAudioInputReferenceTimestamp(unsigned timestamp)
{
    m_Adapter.Write(REG_INPUT_REFERENCE_TIMESTAMP, timestamp);
}

unsigned DanteAudioHal::GetEpochNsTimestamp()
{
    return m_Adapter.Read(REG_PTP_EPOCH_NS);
}

void DanteAudioHal::SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec)
{
    m_Adapter.Write(DANTE_REG_OUTPUT_SOURCE, IpmxCommon::GetTranslateAudioSourceValue(source, codec));
}

void DanteAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Adapter.Write(DANTE_REG_OUTPUT_VOLUME, volume);
}
