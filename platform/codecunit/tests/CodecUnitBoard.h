#pragma once
// A simulated board for the codec unit's tests: a fresh board root with the codec unit's device
// nodes and a memory region for it, the board installed in the hardware seam and the codec unit's
// policy pointing at the region and at the board's failure-switch folder. Everything is put back
// (policy, seam, switches, root) when the object goes. One at a time, made on the test thread.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codecunit/CodecUnitFailures.h"
#include "codecunit/CodecUnitPolicy.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"

class CodecUnitBoard
{
public:
    static constexpr uint64_t MEMORY_BASE = 0x40000000;
    static constexpr uint64_t MEMORY_SIZE = 0x10000000;  // 256 MiB: a 1080p encoder and decoder
    static constexpr const char* FAILURE_FOLDER = "/var/lib/qvl-sim/codecunit/";

    CodecUnitBoard()
    {
        m_Root.Write(SimBoard::kDescriptionPath,
                     nlohmann::json{
                         {"memory", {{{"name", "codec-cma"}, {"base", MEMORY_BASE}, {"size", MEMORY_SIZE}}}}}
                         .dump());
        for (const char* node : {"/dev/allegroIP", "/dev/allegroDecodeIP", "/dev/xlnxsync0"})
        {
            m_Root.Write(node, "");
        }
        m_Board = std::make_unique<SimBoard>(m_Root.Root());
        if (!m_Board->Start())
        {
            ADD_FAILURE() << "the codec unit's test board did not start";
        }
        HW::CHardwareSeam::Install(m_Board.get());
        CodecUnitPolicy policy;
        policy.failureFolder = FAILURE_FOLDER;
        policy.memoryBase = MEMORY_BASE;
        policy.memorySize = MEMORY_SIZE;
        CodecUnitPolicy::Install(policy);
    }

    ~CodecUnitBoard()
    {
        CodecUnitFailures::ClearAll();
        CodecUnitPolicy::Install(CodecUnitPolicy());
        HW::CHardwareSeam::Install(nullptr);
        m_Board.reset();
    }

    CodecUnitBoard(const CodecUnitBoard&) = delete;
    CodecUnitBoard& operator=(const CodecUnitBoard&) = delete;

    SimBoard& Board() { return *m_Board; }
    const TestBoardRoot& Root() const { return m_Root; }
    // Turns a failure switch on the way a simulated board's user does: a file in the folder.
    void WriteSwitch(CodecUnitFailures::Switch_e which, const std::string& firstLine) const
    {
        m_Root.Write(std::string(FAILURE_FOLDER) + CodecUnitFailures::FileName(which), firstLine);
    }

private:
    TestBoardRoot m_Root{TestBoardRoot::Tree_e::Empty, "qvl-codecunit"};
    std::unique_ptr<SimBoard> m_Board;
};
