#pragma once
// A fresh board root per test: a temporary directory holding only the description the test
// writes, with XP's root set to it (the board maps its window files through XP). The root and
// the host policy go back to the unit's afterwards.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "testing/TestBoardRoot.h"
#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"

class SimBoardFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_tree = std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-sim");
        m_root = m_tree->Root();
    }
    void TearDown() override
    {
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        XP::CHostPolicy::Install(XP::CHostPolicy());
        m_tree.reset();
    }

    // One command to a JPEG XS core at `core` as the core control library gives it: written,
    // then waited out; refused or still busy fails the test.
    void CoreCommand(uint64_t core, uint32_t command)
    {
        m_board->Fpga().Write32(core, command);
        uint32_t status = 0;
        for (int i = 0; i < 10 && ((status = m_board->Fpga().Read32(core + 4)) & 1) != 0; ++i)
        {
        }
        ASSERT_EQ(status & 0x101, 0u) << "command " << command << " refused or still busy";
    }

    void WriteDescription(const nlohmann::json& description)
    {
        m_tree->Write(SimBoard::kDescriptionPath, description.dump(2));
    }

    // Copies a file of the shipped board (sim/board) to the same unit path of this root.
    void CopyBoardFile(const std::string& unitPath)
    {
        std::filesystem::create_directories(std::filesystem::path(m_root + unitPath).parent_path());
        std::filesystem::copy_file(TestBoardRoot::SimulatedBoardDir() + unitPath, m_root + unitPath,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The shipped board's description and the data files it names ("/etc/quorvale/").
    void CopyShippedDescription()
    {
        std::filesystem::create_directories(m_root + "/etc");
        std::filesystem::copy(TestBoardRoot::SimulatedBoardDir() + "/etc/quorvale", m_root + "/etc/quorvale",
                              std::filesystem::copy_options::recursive);
    }

    // The shipped board (its description and data files), started.
    [[nodiscard]] bool StartShippedBoard()
    {
        CopyShippedDescription();
        m_board = std::make_unique<SimBoard>(m_root);
        return m_board->Start();
    }

    // A board with the two buses, "/dev/uio4", a small FPGA block and the given models; `more`
    // adds entries of the description (e.g. "memory" or "network").
    [[nodiscard]] bool StartBoard(const nlohmann::json& models = nlohmann::json::array(),
                                  const nlohmann::json& more = nlohmann::json::object())
    {
        nlohmann::json description = {{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                                      {"i2c", {"/dev/i2c-0", "/dev/i2c-1"}},
                                      {"uio", {"/dev/uio4"}},
                                      {"models", models}};
        description.update(more);
        WriteDescription(description);
        m_board = std::make_unique<SimBoard>(m_root);
        return m_board->Start();
    }

    std::unique_ptr<TestBoardRoot> m_tree;
    std::string m_root;
    std::unique_ptr<SimBoard> m_board;
};
