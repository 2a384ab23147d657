#pragma once
// The register hooks one model keeps on one register space. Each Word or Range call attaches a
// hook; every hook is detached when the object is destroyed, so a model holds one of these as
// its last member (destroyed first, before the state its hooks read) and never detaches by hand.
//
//   bool SimWidget::Attach(SimBoard& board, const nlohmann::json&)
//   {
//       m_Hooks.Bind(board.Fpga());
//       return m_Hooks.Word(REG_STATUS, [this](uint64_t) { return std::optional<uint32_t>(Status()); },
//                           nullptr);
//   }
//
// Not thread-safe: bind and hook from Attach, before the board serves drivers.

#include <cstdint>
#include <vector>

#include "sim/SimRegisterSpace.h"
#include "xp/CUncopyable.h"

class SimRegisterHooks : private XP::CUncopyable
{
public:
    SimRegisterHooks() = default;
    ~SimRegisterHooks();

    // The space later hooks go on; hooks already attached to another space are detached first.
    void Bind(SimRegisterSpace& space);
    // nullptr until Bind.
    SimRegisterSpace* Space() const { return m_space; }

    // Hooks [offset, offset + length) of the bound space; false when nothing is bound or the
    // space refuses the range (it logs why). Either hook may be empty.
    [[nodiscard]] bool Range(uint64_t offset, uint64_t length, SimRegisterSpace::ReadHook onRead,
                             SimRegisterSpace::WriteHook onWrite);
    // One 32-bit register.
    [[nodiscard]] bool Word(uint64_t offset, SimRegisterSpace::ReadHook onRead,
                            SimRegisterSpace::WriteHook onWrite)
    {
        return Range(offset, 4, std::move(onRead), std::move(onWrite));
    }

    void DetachAll();

private:
    SimRegisterSpace* m_space = nullptr;
    std::vector<int> m_ids;
};
