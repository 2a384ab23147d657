#pragma once
// The FPGA's writer of the compressed-audio receive ring (type "rxaudioring"): what the packet
// engine does with the received stream's audio. It cuts the ADTS frames of a file into 512-byte
// slots (16-byte header, 496 payload bytes) and writes them into the ring at the write index,
// at the file's pace on the XP clock: one frame per 1024 samples at the request's rate. A slot's
// header carries a time-stamp word in bytes 8-11 (big-endian: the frame's number) and, in byte
// 15, a 6-bit continuity counter (one per slot, the first slot after the model is made counts 1)
// over the position code (0 whole frame, 1 first, 2 middle, 3 last fragment).
//
// Like the FPGA it keeps the write index (0x99244), the read index (0x99248) and the water line
// (0x99250, the filled slots waiting), advances the read index by one with every release pulse
// (a write of 1 to 0x99240) while slots wait, and starts over from slot 0 when the ring is
// enabled (0x99230 written 1), at the place and size of 0x99124/0x99120 and 0x99238 x 0x99234
// as the reader set them. It never runs more than 8 slots ahead of the reader: a frame that
// would pass that waits, and the file's pace resumes from there.
//
// Requests:
//   {"op": "play", "file": "/var/sim/tone.aac" [, "rate": 48000] [, "loop": true]}
//   {"op": "stop"}
//   {"op": "status"}  -> enabled, playing, frames, slots, released, read, write, dropped
// The file is a unit path under the board root.
//
// From the network: ReceiveFrame writes a received frame's slots at the write index at once (the
// compressed-audio RTP receiver, SimAacDepacketiser, calls it as packets arrive); a frame the ring
// has no room for, or that comes while the ring is disabled, is dropped and counted ("dropped").
// The frames of both sources count in "frames" and number their time-stamp words.
//
// Tests put slots in by hand with PutSlots. Thread rules: hooks on the reader's thread, requests
// on the socket's thread, frames on the ticker's thread; m_Mutex guards all the state. The
// ticker is started and stopped without m_Mutex held.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/SimTicker.h"

class SimBoard;

class SimRxAudioRing : public SimModel
{
public:
    static constexpr uint64_t REG_BASE_LOW = 0x99120;
    static constexpr uint64_t REG_BASE_HIGH = 0x99124;
    static constexpr uint64_t REG_ENABLE = 0x99230;
    static constexpr uint64_t REG_SLOT_SIZE = 0x99234;
    static constexpr uint64_t REG_SLOT_COUNT = 0x99238;
    static constexpr uint64_t REG_RELEASE = 0x99240;
    static constexpr uint64_t REG_WRITE_INDEX = 0x99244;
    static constexpr uint64_t REG_READ_INDEX = 0x99248;
    static constexpr uint64_t REG_WATER_LINE = 0x99250;
    static constexpr uint32_t SLOT = 512;
    static constexpr uint32_t HEADER = 16;
    static constexpr uint32_t PAYLOAD = SLOT - HEADER;
    static constexpr uint32_t MAX_AHEAD = 8;
    static constexpr uint32_t FRAME_SAMPLES = 1024;
    static constexpr uint32_t TICK_HZ = 1000;

    using Slot_t = std::array<uint8_t, SLOT>;

    explicit SimRxAudioRing(const std::string& name);
    ~SimRxAudioRing() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The slots of one frame with the next continuity counters and the given word.
    std::vector<Slot_t> CutFrame(const uint8_t* frame, size_t size, uint32_t word);
    // Writes slots from slot `first` on and sets the read index there and the write index past
    // them (the ring must be enabled): a test's stand-in for received audio. False when the ring
    // is not enabled.
    [[nodiscard]] bool PutSlots(uint32_t first, const std::vector<Slot_t>& slots);
    // Writes one received frame (ADTS header included) after the slots waiting; false, nothing
    // written, when the ring is disabled or has no room for all of its slots.
    [[nodiscard]] bool ReceiveFrame(const uint8_t* frame, size_t size);
    // Slots released by the reader since the ring was enabled.
    uint64_t Released();

private:
    nlohmann::json Play(const nlohmann::json& request);
    void Tick();
    void OnEnable(uint32_t value);
    void OnRelease(uint32_t value);
    // m_Mutex held.
    uint32_t WaitingLocked() const;
    std::vector<Slot_t> CutFrameLocked(const uint8_t* frame, size_t size, uint32_t word);
    void PublishLocked();
    void WriteSlotLocked(uint32_t index, const Slot_t& slot);

    SimBoard* m_Board = nullptr;

    std::mutex m_Mutex;  // guards everything below
    std::unique_ptr<HW::IRegisterWindow> m_Ring;
    uint32_t m_Slots = 0;  // slots in the ring; 0 while not enabled
    uint32_t m_Read = 0;
    uint32_t m_Write = 0;
    uint32_t m_Counter = 0;  // continuity counter of the last slot written
    uint64_t m_Released = 0;
    uint64_t m_SlotsWritten = 0;
    std::vector<std::vector<uint8_t>> m_Frames;  // the file's frames
    size_t m_NextFrame = 0;
    uint64_t m_FramesPlayed = 0;  // frames written, from the file or the network
    uint64_t m_Dropped = 0;       // received frames with no room
    uint64_t m_Ticks = 0;
    uint32_t m_Rate = 48000;
    bool m_Playing = false;
    bool m_Loop = false;

    SimTicker m_Ticker;        // stopped before the state it plays from
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
