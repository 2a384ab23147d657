/*
 * Latches the XP clock as a 90 kHz count when a driver writes 1 to the strobe and hands that count
 * to later reads, which see 0 before the first latch.
 */
#include "sim/models/SimMediaClock.h"

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "xp/CClock.h"

namespace
{
const auto s_mediaClockRegistration = RegisterSimModel<SimMediaClock>("mediaclock");
}  // namespace

SimMediaClock::SimMediaClock(const std::string& name) : SimModel(name) {}

SimMediaClock::~SimMediaClock() = default;

bool SimMediaClock::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(REG_LATCH, nullptr,
                           [this](uint64_t, uint32_t value)
                           {
                               if (value == 1)
                               {
                                   const uint32_t now = Ticks90k(static_cast<uint64_t>(XP::CClock::NowNs()));
                                   std::lock_guard<std::mutex> lock(m_Mutex);
                                   m_Latched = now;
                               }
                           });
    ok = m_Hooks.Word(
             REG_VALUE,
             [this](uint64_t)
             {
                 std::lock_guard<std::mutex> lock(m_Mutex);
                 return std::optional<uint32_t>(m_Latched);
             },
             nullptr) &&
         ok;
    return ok;
}

uint32_t SimMediaClock::Ticks90k(uint64_t ns)
{
    // 90 kHz is 9 ticks per 100000 ns. Whole blocks and the remainder are scaled apart so that ns
    // * 9 cannot overflow 64 bits: 250000 ns gives 2 * 9 + 50000 * 9 / 100000 = 18 + 4 = 22 ticks.
    return static_cast<uint32_t>(ns / 100000 * 9 + ns % 100000 * 9 / 100000);
}
