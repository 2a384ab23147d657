#pragma once
// The board of the capture and ring-writer tests: plain memory behind every DDR window a driver
// maps, the UIO line "/dev/uio4" and an empty board root with "/dev/shm" (registers: a
// LockedMemAdapter, as the capture thread reads them while the test thread sets them). Installed
// in the hardware seam while it lives; one at a time per process, made on the test thread.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimInterruptLine.h"
#include "testing/TestBoardRoot.h"

class AudioRingTestBoard : public HW::IBoardModel
{
public:
    AudioRingTestBoard() : m_Root(TestBoardRoot::Tree_e::Empty, "qvl-audio-ring")
    {
        m_Root.Write("/dev/shm/.keep", "");
        HW::CHardwareSeam::Install(this);
    }
    ~AudioRingTestBoard() override { HW::CHardwareSeam::Install(nullptr); }
    AudioRingTestBoard(const AudioRingTestBoard&) = delete;
    AudioRingTestBoard& operator=(const AudioRingTestBoard&) = delete;

    // Later maps of this window fail, as a window outside the board's memory would.
    void Refuse(uint64_t physical) { m_Refused[physical] = true; }

    // The bytes behind a window, made on first use (a driver's map and the test share them).
    uint8_t* Memory(uint64_t physical, size_t length)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<uint8_t>& bytes = m_Memory[physical];
        if (bytes.size() < length)
        {
            bytes.resize(length);
        }
        return bytes.data();
    }

    SimInterruptLine& Uio4() { return *m_Uio4; }
    const TestBoardRoot& Root() const { return m_Root; }

    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t physical,
                                                   size_t length) override
    {
        if (m_Refused.count(physical) != 0)
        {
            return nullptr;
        }
        return std::make_unique<Window>(Memory(physical, length), length);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& path) override
    {
        return path == m_Uio4->Path() ? m_Uio4->Open() : nullptr;
    }

private:
    class Window : public HW::IRegisterWindow
    {
    public:
        Window(uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
        uint32_t Read32(size_t offset) override
        {
            uint32_t value;
            std::memcpy(&value, m_Data + offset, 4);
            return value;
        }
        void Write32(size_t offset, uint32_t value) override { std::memcpy(m_Data + offset, &value, 4); }
        size_t Size() const override { return m_Size; }
        uint8_t* Data() override { return m_Data; }

    private:
        uint8_t* m_Data;
        size_t m_Size;
    };

    TestBoardRoot m_Root;
    std::mutex m_Mutex;  // guards m_Memory's map (the bytes are shared without a lock)
    std::map<uint64_t, std::vector<uint8_t>> m_Memory;
    std::map<uint64_t, bool> m_Refused;
    std::shared_ptr<SimInterruptLine> m_Uio4 = std::make_shared<SimInterruptLine>("/dev/uio4");
};
