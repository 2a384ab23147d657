// The engineering dump of the Dante paths on a board root of its own: appended only while the
// switch exists, a new file when the old one went, the 100 MiB bound, and never through a name
// planted in the shared folder.
#include "audio/DantePcmDump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/TestBoardRoot.h"

namespace
{

const char* const DUMP = "/dev/shm/dump.pcm";

class DantePcmDumpTest : public testing::Test
{
protected:
    DantePcmDumpTest() : m_Dump((std::filesystem::create_directories(m_Board.Host("/dev/shm")), DUMP)) {}

    static XP::CSlice<int> Block(size_t samples)
    {
        XP::CSlice<int> block(samples);
        for (size_t i = 0; i < samples; ++i)
        {
            block[i] = static_cast<int>(i + 1);
        }
        return block;
    }
    uintmax_t Size() { return std::filesystem::file_size(m_Board.Host(DUMP)); }

    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty, "qvl-dump"};
    DantePcmDump m_Dump;  // after the folder it dumps to
};

TEST_F(DantePcmDumpTest, AppendsFourBytesPerSampleWhileTheSwitchExists)
{
    m_Dump.Write(Block(8));
    EXPECT_FALSE(std::filesystem::exists(m_Board.Host(DUMP)));

    m_Board.Write(DantePcmDump::TRIGGER_FILE, "");
    m_Dump.Write(Block(8));
    m_Dump.Write(XP::CSlice<int>());
    m_Dump.Write(Block(4));
    EXPECT_EQ(Size(), 48u);

    // The file removed under the switch: a new one starts.
    std::filesystem::remove(m_Board.Host(DUMP));
    m_Dump.Write(Block(2));
    EXPECT_EQ(Size(), 8u);

    std::filesystem::remove(m_Board.Host(DantePcmDump::TRIGGER_FILE));
    m_Dump.Write(Block(2));
    EXPECT_EQ(Size(), 8u);
}

TEST_F(DantePcmDumpTest, StopsGrowingOncePastTheLimit)
{
    m_Board.Write(DantePcmDump::TRIGGER_FILE, "");
    m_Dump.Write(Block(1));
    // Grown to the limit (sparse): one more block still goes in, then no more.
    std::filesystem::resize_file(m_Board.Host(DUMP), DantePcmDump::MAX_BYTES);
    m_Dump.Write(Block(2));
    EXPECT_EQ(Size(), static_cast<uintmax_t>(DantePcmDump::MAX_BYTES) + 8);
    m_Dump.Write(Block(2));
    EXPECT_EQ(Size(), static_cast<uintmax_t>(DantePcmDump::MAX_BYTES) + 8);
}

TEST_F(DantePcmDumpTest, NeverWritesThroughANamePlantedInTheSharedFolder)
{
    m_Board.Write(DantePcmDump::TRIGGER_FILE, "");
    m_Board.Write("/etc/shadow", "secret");
    std::filesystem::create_symlink("/etc/shadow", m_Board.Host(DUMP));
    m_Dump.Write(Block(4));
    std::filesystem::remove(m_Board.Host(DUMP));
    std::filesystem::create_symlink("/etc/created-by-dump", m_Board.Host(DUMP));
    m_Dump.Write(Block(4));

    EXPECT_EQ(std::filesystem::file_size(m_Board.Host("/etc/shadow")), 6u);
    EXPECT_FALSE(std::filesystem::exists(m_Board.Host("/etc/created-by-dump")));
}

}  // namespace
