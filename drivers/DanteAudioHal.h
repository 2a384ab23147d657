#pragma once
// The Dante audio exchange: a 256 KiB sample window in DDR memory shared with the FPGA and
// the Dante bridge, the input metadata and MCLK registers, source selection and volume.
//
// The window is written and read without a lock: the FPGA and the Dante bridge hand blocks
// over through the metadata strobe. Each data operation checks its block against the window
// before touching it.

#include <cstdint>
#include <memory>

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"
#include "hw/HardwareSeam.h"
#include "xp/CSlice.h"

namespace log4cpp
{
class Category;
}

class DanteAudioHal
{
public:
    static const char* const MEM_DEV;
    static constexpr unsigned DANTE_DDR_BASE = 0xB0000000U;
    static constexpr unsigned DANTE_DDR_SIZE = 0x40000U;
    static constexpr unsigned ONE_WORD_BYTES = 4;

    // Maps the window. When it cannot be mapped it logs one error and carries on: the data
    // operations do nothing (IsMapped() is false) and the register operations still run.
    explicit DanteAudioHal(IMemAdapter& adapter);
    ~DanteAudioHal();

    DanteAudioHal(const DanteAudioHal&) = delete;
    DanteAudioHal& operator=(const DanteAudioHal&) = delete;

    // Nothing moves when the window is not mapped, byteOffset is not a multiple of 4, the
    // slice is empty or the block would run past the end of the window.
    void WriteAudioInputData(unsigned byteOffset, const XP::CSlice<int>& data);
    // Fills every word of the slice from the window, under the same conditions.
    void ReadAudioData(unsigned byteOffset, XP::CSlice<int>& data);

    void WriteAudioInputMetadata(unsigned word, unsigned byteOffset, unsigned length);
    // sampleRate in Hz.
    void SetAudioInputMclk(unsigned sampleRate);
    void SetAudioInputReferenceTimestamp(unsigned timestamp);
    unsigned GetEpochNsTimestamp();
    void SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec);
    void SetOutputVolume(unsigned char volume);

    bool IsMapped() const { return m_Data != nullptr; }

private:
    [[nodiscard]] bool CheckBlock(const char* function, unsigned byteOffset, size_t words) const;

    IMemAdapter& m_Adapter;
    std::unique_ptr<HW::IRegisterWindow> m_Mem;
    uint32_t* m_Data = nullptr;
    size_t m_Size = 0;
    log4cpp::Category& m_Log;
};
