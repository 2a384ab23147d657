#pragma once
// An Ethernet MAC's PHY management port with YT8521S PHYs behind it: the network status
// register (management idle bit) and the PHY maintenance register, answering clause 22
// reads and writes, the extended registers (0x1E/0x1F) and the SerDes register space. A
// PHY can be made to stop answering, which leaves the port busy as a hung MDIO bus does.
//
// A command takes the time the MDIO frame takes: the port shows busy on the next
// `busyPolls` readings of the network status register after a command, and the command
// completes at the first reading after those (the write lands in the PHY, a read's answer
// replaces the command word in the maintenance register). Until then the maintenance
// register reads back the command as written, and a command written while the port is
// busy is dropped. So a driver that does not wait for the idle bit reads no answer.
//
// It hooks a MAC register window [macOffset, macOffset + 4096) of a register space. On a
// simulated board it is the model type "yt8521s"; its entry names the board's register
// window ("window", an optional "offset" in it) and may name PHYs by their address for
// the control ops ("phys": {"eth0": 3}). Every PHY starts linked at 1000 Mbit/s full
// duplex; "busyPolls" (default 1) sets the busy readings. Control ops (a PHY is "phy":
// name or "address": N):
//   {"op": "link", "up": B [, "speed": 1000|100|10, "duplex": "full"|"half"]}
//       -> {"value": R}, the PHY-specific status register it now reads
//   {"op": "get"|"set", "register": N [, "value": V]}, {"op": "responding", "value": B}

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimYt8521sPhy : public SimModel
{
public:
    static constexpr uint16_t PHY_ID1 = 0x0000;
    static constexpr uint16_t PHY_ID2 = 0x011A;
    // Link up, 1000 Mbit/s, full duplex, speed and duplex resolved.
    static constexpr uint16_t STATUS_1000_FULL_UP = 0xAC00;
    static constexpr unsigned DEFAULT_BUSY_POLLS = 1;

    SimYt8521sPhy(const std::string& name, const nlohmann::json& config);
    ~SimYt8521sPhy() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    // Hooks the MAC's management registers in `space` at `macOffset`.
    [[nodiscard]] bool AttachSpace(SimRegisterSpace& space, uint64_t macOffset);
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Clause 22 register of the PHY at `address` (UTP space).
    uint16_t GetRegister(unsigned address, unsigned reg) const;
    void SetRegister(unsigned address, unsigned reg, uint16_t value);
    uint16_t GetExtRegister(unsigned address, unsigned extReg) const;
    void SetExtRegister(unsigned address, unsigned extReg, uint16_t value);
    // A PHY that does not answer leaves the management port busy after a command.
    void SetResponding(bool responding);
    // Commands naming this clause 22 register never complete (-1: none); clears a pending one.
    void SetSilentRegister(int reg);
    // Busy before any command, as while another operation runs.
    void SetBusy(bool busy);
    // Readings of the network status register that show busy after each command.
    void SetBusyPolls(unsigned polls);
    // The PHY-specific status register a PHY shows with (up) or without a link partner.
    // False when the speed is not 10, 100 or 1000.
    [[nodiscard]] bool SetLink(unsigned address, bool up, unsigned speed, bool fullDuplex);
    // Every command word written to the maintenance register.
    std::vector<uint32_t> GetCommands() const;
    // Every extended register write of a PHY, in order: (register, value).
    std::vector<std::pair<unsigned, uint16_t>> GetExtWrites(unsigned address) const;

private:
    struct Phy
    {
        std::array<uint16_t, 32> utp{};
        std::array<uint16_t, 32> serdes{};
        std::map<unsigned, uint16_t> ext;
        std::map<unsigned, uint16_t> serdesExt;
        std::vector<std::pair<unsigned, uint16_t>> extWrites;
    };

    Phy& PhyAt(unsigned address);  // m_Mutex held
    bool SerdesSpace(const Phy& phy) const;
    uint16_t ReadRegister(Phy& phy, unsigned reg);
    void WriteRegister(Phy& phy, unsigned reg, uint16_t value);
    void OnMaintenance(uint32_t command);
    uint32_t NetworkStatus();
    // Runs the command in flight on its PHY; the answer for the maintenance register.
    uint32_t Complete(uint32_t command);  // m_Mutex held
    // The PHY a control request names by "phy" or "address"; false when it names none.
    [[nodiscard]] bool RequestAddress(const nlohmann::json& request, unsigned& address) const;

    uint64_t m_MacOffset = 0;
    mutable std::mutex m_Mutex;
    std::map<unsigned, Phy> m_Phys;
    std::map<std::string, unsigned> m_PhyNames;  // from the board description
    std::vector<uint32_t> m_Commands;
    bool m_Responding = true;
    bool m_Busy = false;
    bool m_Pending = false;
    bool m_InFlight = false;  // a command the port is still shifting out
    uint32_t m_Command = 0;   // the command in flight
    unsigned m_BusyPolls = DEFAULT_BUSY_POLLS;
    unsigned m_PollsLeft = 0;
    int m_SilentRegister = -1;  // a command the silent PHY never completed
    SimRegisterHooks m_Hooks;   // last: detached before the state its hooks read
};
