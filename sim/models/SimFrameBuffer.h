#pragma once
// What the FPGA's two video frame-buffer cores (write and read) share, with the companion block
// the FPGA design puts beside each: the core's control word and the companion's address load
// strobe and reset. The writer and reader models add what each side does with the frames.
//
// Core window (offsets from the core's base, "base" in the entry): 0x00 control (bit 0 start,
// bit 2 idle, bit 5 flush request, bit 6 flush done, bit 7 auto-restart), 0x04 and 0x08 the
// interrupt enables, 0x0C interrupt status (bit 0 frame done, write 1 to clear), 0x10 width,
// 0x18 height, 0x20 stride, 0x28 memory format, 0x30/0x34 and 0x3C/0x40 the core's own luma and
// chroma addresses. Companion window (core base + 0x100): 0x10 reset, 0x14 bit 4 conversion,
// 0x18 enable, 0x20..0x2C the next luma and chroma addresses, 0x30..0x3C the safe addresses,
// 0x50 load strobe (a write of 1 loads the next addresses), the rest per side.
//
// The control word reads idle while the core does not run and flush done after a flush request
// until the next start, as the core does; with "answer": false in the entry (or the op below)
// it never shows either, for the time-out paths of a driver.
//
// Control ops of both sides:
//   {"op": "set_answer", "answer": true|false}
//
// Thread rules: hooks run on driver threads, control requests on the socket's thread; m_Mutex
// guards the state below. The side's destructor detaches the hooks first (DetachHooks), so no
// hook reaches a side that is being destroyed.

#include <cstdint>
#include <mutex>
#include <optional>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimFrameBuffer : public SimModel
{
public:
    static constexpr uint64_t COMPANION_OFFSET = 0x100;
    static constexpr uint32_t CONTROL_START = 1U << 0;
    static constexpr uint32_t CONTROL_IDLE = 1U << 2;
    static constexpr uint32_t CONTROL_FLUSH = 1U << 5;
    static constexpr uint32_t CONTROL_FLUSH_DONE = 1U << 6;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // False: the control word never shows idle or flush done.
    void SetAnswering(bool answering);
    bool IsRunning() const;
    // Reads of the control word and companion resets so far: how often a driver polled, and
    // whether it reset the block.
    uint64_t ControlReads() const;
    uint64_t Resets() const;
    // The core's base as an offset in the FPGA block.
    uint64_t CoreBase() const { return m_CoreBase; }
    uint64_t CompanionBase() const { return m_CoreBase + COMPANION_OFFSET; }

protected:
    SimFrameBuffer(const std::string& name, const nlohmann::json& config, uint64_t defaultCoreBase);

    // The side's own hooks (the common ones are attached already).
    [[nodiscard]] virtual bool AttachSide() = 0;
    // Called, without m_Mutex, after the strobe loaded a luma and chroma address pair.
    virtual void OnAddressesLoaded(uint64_t luma, uint64_t chroma) = 0;
    // Called, without m_Mutex, when the core starts (true) or stops running (false).
    virtual void OnRunning(bool running);
    // Called, without m_Mutex, when the companion is reset.
    virtual void OnReset();
    // The side's destructor calls this first.
    void DetachHooks() { m_Hooks.DetachAll(); }

    uint32_t CoreWord(uint64_t offset) const;
    uint32_t CompanionWord(uint64_t offset) const;
    void SetCompanionWord(uint64_t offset, uint32_t value);
    // Two words of the FPGA block (low, then high) as one address.
    uint64_t AddressAt(uint64_t offset) const;
    SimBoard* Board() const { return m_Board; }
    SimRegisterHooks& Hooks() { return m_Hooks; }

    mutable std::mutex m_Mutex;  // guards the fields of both the base and the side

private:
    std::optional<uint32_t> OnControlRead();
    void OnControlWrite(uint32_t value);

    const uint64_t m_CoreBase;
    SimBoard* m_Board = nullptr;  // from Attach
    bool m_Answering = true;
    bool m_Running = false;
    bool m_FlushDone = false;
    uint64_t m_ControlReads = 0;
    uint64_t m_Resets = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
