#pragma once
// The LT9611UXC transmitter chip: the Lontium base (home bank 0x80, id 0x17 0x04 0x93 in
// bank 0x81, 64 KiB flash) plus its firmware's control bank 0xB0:
//
// - downstream EDID: with 0x0B = 0x10, register 0xB0 reads the EDID byte that 0x0A
//   indexes; while no display EDID is set the chip returns its built-in EDID;
// - CEC: 0x24 = 0x40 sends the frame of length 0x41 held from 0x42 on; sent frames are kept;
// - firmware version in 0x20 (patch) and 0x21 (major << 4 | minor).
//
// Description entry: {"type": "lt9611uxc", "bus": "/dev/i2c-0", "address": "0x2B",
//   "edid": "/etc/quorvale/simboard/lt9611uxc-edid.bin", "version": [patch, majorMinor]}.
// "edid" names the chip's built-in EDID, a 256-byte file of the board (a unit path under the
// board root): the model keeps its own copy of the table, so a driver whose table is wrong
// sees a difference. Without it the board refuses the entry; "version" is optional.
// Control ops besides i2c.read / i2c.write:
//   {"op": "edid", "data": [256 bytes]}   the display's EDID ([] = no display)
//   {"op": "cec"}                         -> {"frames": [[..], ..]} sent so far
//   {"op": "timing"}                      -> {"htotal", "hact", "hfp", "hs", "vtotal", "vact", "vfp",
//                                            "vs", "packing"}: the output timing last given
//                                            (bank 0xD0, 0x0D-0x1B) and whether YUV 4:4:4 is packed
//                                            as RGB888 (bank 0xB0, 0x2B)
//   {"op": "crc", "value": B}             the MIPI receive CRC/FIFO status byte (bank 0xD0, 0x97)

#include <vector>

#include "sim/models/SimLontiumChip.h"

class SimLt9611uxc : public SimLontiumChip
{
public:
    static constexpr size_t kEdidSize = 256;

    SimLt9611uxc(const std::string& name, const nlohmann::json& config);
    ~SimLt9611uxc() override;

    // Joins the bus and loads the built-in EDID the entry names; false (one log line) when the
    // file is missing or not 256 bytes.
    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;

    uint8_t ReadRegister(uint16_t address) override;
    void WriteRegister(uint16_t address, uint8_t value) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Empty: no display EDID, the chip shows its built-in one.
    void SetDisplayEdid(const std::vector<uint8_t>& edid);
    // The table the chip shows without a display (Attach loads it from the board). A model
    // without one reads 0 there. False, and nothing changes, unless edid has 256 bytes.
    [[nodiscard]] bool SetBuiltInEdid(const std::vector<uint8_t>& edid);
    std::vector<std::vector<uint8_t>> CecFrames() const;
    // The "timing" op's reply.
    nlohmann::json Timing() const;

private:
    std::vector<uint8_t> m_builtInEdid;
    std::vector<uint8_t> m_displayEdid;
    std::vector<std::vector<uint8_t>> m_cecFrames;
};
