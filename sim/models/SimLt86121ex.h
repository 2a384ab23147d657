#pragma once
// The LT86121EX output chip: the Lontium base (home bank 0xE0, id 0x19 0x01 0xE2 in bank
// 0xE1, 64 KiB flash) plus its firmware's command mailbox in bank 0xE0. A handshake request
// written to 0xDE is acknowledged by showing the same value in 0xAE, but not at once: the
// chip's processor answers only after 0xAE has been read `ackPolls` times more, and a new
// request before then replaces the pending one. Request 1 hands the mailbox (0xB0-0xD1:
// "W F <code> :" and the payload) to the driver; only then does the chip keep what is
// written there. Request 2 hands it back: the chip takes the command (when it had handed
// the mailbox over and the header is whole) and answers in 0x85-0xA6 with the header it
// processed. So a driver that writes the mailbox before the chip has let go of it, or does
// not wait for an acknowledgement, loses the command, as on the unit. Also the output hot
// plug (bit 0 of 0xA7), the firmware version (0x83, 0x84) and the audio InfoFrame in
// 0xB1-0xBE of bank 0xEB.
//
// Description entry: {"type": "lt86121ex", "bus": "/dev/i2c-0", "address": "0x4D",
//   "version": [major, minor], "hotplug": true, "ackPolls": 2} (all optional).
// Control ops besides i2c.read / i2c.write:
//   {"op": "answer", "value": false}   the chip stops (true: resumes) acknowledging
//   {"op": "hotplug", "value": true}
//   {"op": "commands"}                 -> {"commands": [{"code": C, "payload": [30 bytes]}, ..]}

#include <vector>

#include "sim/models/SimLontiumChip.h"

class SimLt86121ex : public SimLontiumChip
{
public:
    static constexpr size_t kPayloadSize = 30;
    static constexpr unsigned kDefaultAckPolls = 2;

    struct Command
    {
        uint8_t code;
        std::vector<uint8_t> payload;  // registers 0xB4-0xD1
    };

    SimLt86121ex(const std::string& name, const nlohmann::json& config);
    ~SimLt86121ex() override;

    uint8_t ReadRegister(uint16_t address) override;
    void WriteRegister(uint16_t address, uint8_t value) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // A chip whose processor hangs never acknowledges a handshake.
    void SetAnswering(bool answering);
    // Readings of 0xAE that still show the previous acknowledgement after a request.
    void SetAckPolls(unsigned polls);
    void SetHotPlug(bool connected);
    // The commands the chip took, oldest first.
    std::vector<Command> Commands() const;

private:
    void Acknowledge(uint8_t request);  // Mutex() held

    bool m_answering = true;
    unsigned m_ackPolls = kDefaultAckPolls;
    uint8_t m_request = 0;  // the request not yet acknowledged, 0 when none
    unsigned m_pollsLeft = 0;
    bool m_driverOwnsMailbox = false;
    std::vector<Command> m_commands;
};
