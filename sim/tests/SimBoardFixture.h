#pragma once
// A fresh board root per test: a temporary directory holding only the description the test
// writes, with XP's root set to it (the board maps its window files through XP).

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"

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
        m_tree.reset();
    }

    void WriteDescription(const nlohmann::json& description)
    {
        m_tree->Write(SimBoard::kDescriptionPath, description.dump(2));
    }

    // A board with the two buses, "/dev/uio4", a small FPGA block and the given models.
    bool StartBoard(const nlohmann::json& models = nlohmann::json::array())
    {
        WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                          {"i2c", {"/dev/i2c-0", "/dev/i2c-1"}},
                          {"uio", {"/dev/uio4"}},
                          {"models", models}});
        m_board = std::make_unique<SimBoard>(m_root);
        return m_board->Start();
    }

    std::unique_ptr<TestBoardRoot> m_tree;
    std::string m_root;
    std::unique_ptr<SimBoard> m_board;
};
