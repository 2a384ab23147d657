#pragma once
// What the FPGA's JPEG XS encoder and decoder cores share: the command register protocol of the
// core control libraries. A core takes one command at a time: after a command its STATUS word reads
// busy for the next `busyReads` reads (2 unless the entry says otherwise), and a command written
// while it is busy, or one it does not take, is refused: STATUS shows "rejected" until a command
// is taken. So a driver that does not wait, or skips a step, fails as on the chip.
//
// Core window, offsets from the core's base ("base" in the entry):
//   0x000 COMMAND (1 load configuration, 2 start, 3 stop, 4 load header), 0x004 STATUS (bit 0
//   busy, 1 running, 2 configured, 3 header loaded, 8 rejected), 0x008 CORE_ID, 0x080.. the
//   configuration words, 0x0C0.. the header; the rest of the window is the kind's (see the
//   encoder and decoder models).
//
// Control op of both kinds:
//   {"op": "jpegxs.rates", "input": R, "output": R}   fixed rates instead of the computed ones
//
// Thread rules: hooks on driver threads, control requests on the socket's; m_Mutex guards the
// state of the core and of its kind.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimJpegXsCore : public SimModel
{
public:
    static constexpr uint32_t COMMAND_LOAD_CONFIG = 1;
    static constexpr uint32_t COMMAND_START = 2;
    static constexpr uint32_t COMMAND_STOP = 3;
    static constexpr uint32_t COMMAND_LOAD_HEADER = 4;

    // The stream both cores speak. Codestream markers (ISO/IEC 21122-1):
    static constexpr uint8_t MARKER_SOC = 0x10;
    static constexpr uint8_t MARKER_EOC = 0x11;
    static constexpr uint8_t MARKER_PIH = 0x12;
    static constexpr uint8_t MARKER_CDT = 0x13;
    static constexpr uint8_t MARKER_SLH = 0x20;
    static constexpr uint8_t MARKER_CAP = 0x50;
    // The RFC 9134 payload header before each packet's payload: T (sequential), K (slice mode),
    // L (last packet of the picture), I (interlace, 2 bits), F (frame counter, 5 bits), then SEP
    // and P (11 bits each), which in codestream mode count the picture's packets as one number.
    static constexpr size_t PAYLOAD_HEADER = 4;
    static constexpr uint32_t PAYLOAD_T = 1U << 31;
    static constexpr uint32_t PAYLOAD_K = 1U << 30;
    static constexpr uint32_t PAYLOAD_L = 1U << 29;
    static constexpr unsigned PAYLOAD_I_SHIFT = 27;
    static constexpr unsigned PAYLOAD_F_SHIFT = 22;
    static constexpr uint32_t PAYLOAD_F_MASK = 0x1F;
    static constexpr uint32_t PAYLOAD_PACKET_MASK = (1U << 22) - 1;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    // "jpegxs.rates"; the kinds handle their own ops and pass the others here.
    nlohmann::json HandleControl(const nlohmann::json& request) override;

protected:
    SimJpegXsCore(const std::string& name, const nlohmann::json& config, uint64_t defaultBase,
                  uint32_t coreId);

    // The kind's answer to a load command (m_Mutex held, not in reset): false refuses it. Start
    // and stop are the core's own.
    [[nodiscard]] virtual bool TakeLoad(uint32_t command) = 0;
    // A read of the kind's own words in the core window (m_Mutex held); nullopt: the stored word.
    virtual std::optional<uint32_t> ReadCoreWord(uint64_t offset) const;
    // Hooks of the kind outside the core window (the wrapper's reset and status registers).
    [[nodiscard]] virtual bool AttachWrapper() = 0;
    // The model's hooks, its last member.
    virtual SimRegisterHooks& Hooks() = 0;

    // A word of the core window as the driver wrote it.
    uint32_t CoreWord(uint64_t offset) const;
    // True when any of the FPGA words reads non-zero (a reset some register holds).
    bool AnyHeld(std::initializer_list<uint64_t> registers) const;
    static uint32_t Clamp32(uint64_t value);
    uint32_t Status() const;  // m_Mutex held
    uint64_t Base() const { return m_Base; }

    mutable std::mutex m_Mutex;
    bool m_Configured = false;
    bool m_Running = false;
    bool m_HeaderLoaded = false;
    bool m_InReset = false;     // held in reset by the kind's wrapper: every command is refused
    bool m_FixedRates = false;  // the rates below instead of the computed ones
    uint64_t m_InputRate = 0;
    uint64_t m_OutputRate = 0;

private:
    bool TakeCommand(uint32_t command);  // m_Mutex held
    std::optional<uint32_t> OnCoreRead(uint64_t offset);
    void OnCoreWrite(uint64_t offset, uint32_t value);

    SimRegisterSpace* m_Space = nullptr;  // the FPGA block, from Attach
    uint64_t m_Base = 0;
    const uint32_t m_CoreId;
    uint64_t m_BusyReads = 2;
    uint64_t m_BusyLeft = 0;
    bool m_Rejected = false;
};
