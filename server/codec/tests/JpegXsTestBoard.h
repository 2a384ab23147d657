#pragma once
// The board the JPEG XS coder tests run on: a simulated board with the FPGA's JPEG XS encoder
// core ("xsenc") and decoder core ("xsdec"), installed in the hardware seam so the core control
// library reaches the models, and a register window over its FPGA that records every access the
// coder makes while passing it on, so the models see the resets and a test sees their order.
// The manual XP clock is pumped while the fixture lives: the cores' 300 ms resets pass at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/MemAdapter.h"
#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/ManualClockPump.h"
#include "testing/system/RecordingMemAdapter.h"
#include "xp/CClock.h"

// Passes every access on to the board's window and records it as RecordingMemAdapter does, with
// the XP clock's time of each write. Locked, so a test thread may read the trace while a coder
// runs on another.
class TracingWindow : public IMemAdapter
{
public:
    using Access = RecordingMemAdapter::Access;
    using IMemAdapter::Read;
    using IMemAdapter::Write;

    explicit TracingWindow(IMemAdapter& inner) : m_Inner(inner) {}

    unsigned Read(unsigned offset) override
    {
        const unsigned value = m_Inner.Read(offset);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Trace.push_back({false, offset, value});
        return value;
    }
    void Write(unsigned offset, unsigned value) override
    {
        m_Inner.Write(offset, value);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Trace.push_back({true, offset, value});
        m_WriteTimesMs.push_back(XP::CClock::NowMs());
    }
    bool IsValid() const override { return m_Inner.IsValid(); }

    std::vector<Access> Trace() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Trace;
    }
    std::vector<std::pair<unsigned, unsigned>> Writes() const
    {
        std::vector<std::pair<unsigned, unsigned>> writes;
        for (const Access& access : Trace())
        {
            if (access.write)
                writes.emplace_back(access.offset, access.value);
        }
        return writes;
    }
    std::vector<unsigned> ReadOffsets() const
    {
        std::vector<unsigned> reads;
        for (const Access& access : Trace())
        {
            if (!access.write)
                reads.push_back(access.offset);
        }
        return reads;
    }
    std::vector<int64_t> WriteTimesMs() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_WriteTimesMs;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Trace.clear();
        m_WriteTimesMs.clear();
    }

private:
    IMemAdapter& m_Inner;
    mutable std::mutex m_Mutex;
    std::vector<Access> m_Trace;          // guarded by m_Mutex
    std::vector<int64_t> m_WriteTimesMs;  // guarded by m_Mutex
};

using Writes = std::vector<std::pair<unsigned, unsigned>>;

class JpegXsTestBoard : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartBoard(Models()));
        HW::CHardwareSeam::Install(m_board.get());
        m_Fpga = std::make_unique<MemAdapter>(FpgaMemAdapter::FPGA_BASE, FpgaMemAdapter::FPGA_SIZE);
        ASSERT_TRUE(m_Fpga->IsValid());
        m_Window = std::make_unique<TracingWindow>(*m_Fpga);
        m_Hal = std::make_unique<IpmxFpgaHal>(*m_Window);
    }
    void TearDown() override
    {
        m_Hal.reset();
        m_Window.reset();
        m_Fpga.reset();
        SimBoardFixture::TearDown();
    }

    // The board's models; a test of a missing core gives none.
    virtual nlohmann::json Models()
    {
        return {{{"name", "xsenc"}, {"type", "jpegxsencoder"}, {"frameRate", 60}},
                {{"name", "xsdec"}, {"type", "jpegxsdecoder"}}};
    }

    nlohmann::json Control(const char* model, nlohmann::json request)
    {
        request["model"] = model;
        return m_board->HandleControl(request);
    }
    nlohmann::json State(const char* model) { return Control(model, {{"op", "jpegxs.state"}}); }
    // The model's state reduced to the keys of expected, to compare with it in one assertion.
    nlohmann::json StateLike(const char* model, const nlohmann::json& expected)
    {
        const nlohmann::json state = State(model);
        nlohmann::json picked = nlohmann::json::object();
        for (const auto& item : expected.items())
            picked[item.key()] = state.value(item.key(), nlohmann::json());
        return picked;
    }
    // A plain FPGA word as the hardware left it, without going through the trace.
    void Poke(unsigned offset, unsigned value) { m_board->Fpga().Poke(offset, value); }

    ManualClockPump m_Pump;
    std::unique_ptr<MemAdapter> m_Fpga;
    std::unique_ptr<TracingWindow> m_Window;
    std::unique_ptr<IpmxFpgaHal> m_Hal;
};

// The resets of the two cores as the core control pulses them.
inline const Writes ENCODER_RESET = {{0x91030, 0}, {0x91030, 1}, {0x91034, 0}, {0x91034, 1}, {0x91038, 0},
                                     {0x91038, 1}, {0x91030, 0}, {0x91034, 0}, {0x91038, 0}};
inline const Writes DECODER_RESET = {{0x91880, 0}, {0x91880, 1}, {0x91884, 0},
                                     {0x91884, 1}, {0x91880, 0}, {0x91884, 0}};
