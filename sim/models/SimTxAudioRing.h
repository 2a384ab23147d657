#pragma once
// The FPGA's reader of the compressed-audio transmit ring (type "txaudioring"): once the ring is
// enabled (0x99050 written 1, which also starts it over from offset 0) it follows the CPU's write
// offset (0x99058) and takes every 512-byte slot the offset passes, at once, so it never falls
// behind. It joins the slots' fragments by their position codes (0 whole, 1 first, 2 middle,
// 3 last) into frames, cut by the ADTS headers they carry (a slot that begins no ADTS frame is
// counted as a bad slot and dropped), hands each frame to the packetiser that listens (the
// compressed-audio RTP sender, SimAacPacketiser) and appends it to a capture file when asked. The
// ring lies at the physical address of 0x99044/0x99040 with the size of 0x99054, as the writer
// set them at the enable.
//
// Requests:
//   {"op": "capture", "file": "/var/sim/audio-out.aac"}   (made or emptied; a unit path)
//   {"op": "stop"}                                           (capture file closed)
//   {"op": "status"}  -> enabled, slots, frames, bad_slots, counter (last slot counter),
//                        words (the last slot's three time-stamp words)
//
// Thread rules: hooks on the writer's thread, requests on the socket's thread; m_Mutex guards all
// the state. The frame listener runs on the writer's thread with m_Mutex held, so once
// SetFrameListener returns the listener it replaced is not running.

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimBoard;

class SimTxAudioRing : public SimModel
{
public:
    static constexpr uint64_t REG_BASE_LOW = 0x99040;
    static constexpr uint64_t REG_BASE_HIGH = 0x99044;
    static constexpr uint64_t REG_SLOT_SIZE = 0x9904C;
    static constexpr uint64_t REG_ENABLE = 0x99050;
    static constexpr uint64_t REG_SIZE = 0x99054;
    static constexpr uint64_t REG_WRITE_OFFSET = 0x99058;
    static constexpr uint32_t SLOT = 512;
    static constexpr uint32_t HEADER = 16;
    static constexpr uint32_t PAYLOAD = SLOT - HEADER;

    // One whole ADTS frame, header included.
    using Frame_f = std::function<void(const uint8_t* frame, size_t size)>;

    explicit SimTxAudioRing(const std::string& name);
    ~SimTxAudioRing() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Who takes each frame from now on; nullptr for nobody.
    void SetFrameListener(Frame_f listener);

    // The frames of a run of slots, joined and cut by their ADTS headers; bad counts the slots
    // dropped. For tests that read a ring themselves.
    static std::vector<uint8_t> JoinSlots(const uint8_t* slots, size_t count, size_t& bad);
    // The frame length of the ADTS header at p (header included), 0 when p holds none.
    static size_t AdtsFrameLength(const uint8_t* p, size_t available);

private:
    void OnEnable(uint32_t value);
    void OnWriteOffset(uint32_t value);
    // m_Mutex held: one slot of the ring.
    void TakeSlotLocked(const uint8_t* slot);

    SimBoard* m_Board = nullptr;

    std::mutex m_Mutex;  // guards everything below
    std::unique_ptr<HW::IRegisterWindow> m_Ring;
    uint32_t m_Size = 0;
    uint32_t m_Read = 0;
    bool m_Enabled = false;
    std::vector<uint8_t> m_Frame;  // the fragments of the frame being joined
    uint64_t m_Slots = 0;
    uint64_t m_Frames = 0;
    uint64_t m_BadSlots = 0;
    uint32_t m_Counter = 0;
    uint32_t m_Words[3] = {};
    std::unique_ptr<std::ofstream> m_Capture;
    Frame_f m_FrameListener;

    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
