#include "codec/VcuEncodeConfig.h"

#include <array>

namespace
{
// Indexed by the system's mode; the codec unit's value beyond the table.
constexpr std::array<int32_t, 7> RATE_CTRL_MODES = {0, 1, 2, 3, 4, 63, 64};
constexpr int32_t RATE_CTRL_BEYOND = 65;
constexpr std::array<int32_t, 7> GOP_CTRL_MODES = {2, 8, 9, 4, 16, 3, 5};
constexpr int32_t GOP_CTRL_BEYOND = 33;

// One word per QP mode + 1 (the default mode, 0xFFFFFFFF, wraps to row 0): bits 10 and 11 give
// the QP control, the low byte with bits 1 and 15 the QP table (see GetQpCtrlMode).
constexpr std::array<uint32_t, 7> QP_MODE_WORDS = {0x400, 0x0, 0x400, 0x1, 0x800, 0x8000, 0x2};
}  // namespace

AL_ERateCtrlMode ConvertRateCtrlMode(VcuRateCtrlMode_e mode)
{
    return static_cast<AL_ERateCtrlMode>(mode < RATE_CTRL_MODES.size() ? RATE_CTRL_MODES[mode]
                                                                       : RATE_CTRL_BEYOND);
}

AL_EGopCtrlMode ConvertGopCtrlMode(VcuGopCtrlMode_e mode)
{
    return static_cast<AL_EGopCtrlMode>(mode < GOP_CTRL_MODES.size() ? GOP_CTRL_MODES[mode]
                                                                     : GOP_CTRL_BEYOND);
}

AL_EGdrMode ConvertGdrMode(VcuGopGdrMode_e mode)
{
    switch (mode)
    {
        case VCU_GDR_VERTICAL:
            return AL_GDR_VERTICAL;
        case VCU_GDR_HORIZONTAL:
            return AL_GDR_HORIZONTAL;
        default:
            return AL_GDR_OFF;
    }
}

void GetQpCtrlMode(VcuCodecUnitQpMode_e mode, e_QpCtrlMode& qpCtrl, e_QpTableMode& qpTable)
{
    const uint32_t row = static_cast<uint32_t>(mode) + 1u;
    if (row >= QP_MODE_WORDS.size())
    {
        qpCtrl = AL_QP_CTRL_NONE;
        qpTable = AL_QP_TABLE_NONE;
        return;
    }
    const uint32_t word = QP_MODE_WORDS[row];
    qpCtrl = (word & 0xC00) == 0 ? AL_QP_CTRL_NONE : static_cast<e_QpCtrlMode>(1 + ((word >> 11) & 1));
    if ((word & 0xFF) == 0)
    {
        qpTable = AL_QP_TABLE_NONE;
    }
    else
    {
        qpTable = (word & 0x8002) != 0 ? AL_QP_TABLE_RELATIVE : AL_QP_TABLE_ABSOLUTE;
    }
}
