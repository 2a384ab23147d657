/*
 * Exercises SystemConfig against JSON configuration files written into a simulated board root.
 * Each test puts the file in place, or removes it, before it constructs the SystemConfig, so
 * nothing here relies on a living object noticing a later change. The tests cover lookup by
 * position, the location derived from a board's key, the MAC pair of the first board, and files
 * that are absent or have the wrong shape. Tests with a table of cases rewrite the same file for
 * each row and build a new SystemConfig from it.
 */
#include "server/SystemConfig.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

// UnitSerial and Run are JSON numbers while the other values are strings, and the two MAC
// addresses use different separators, so one file covers both conversions. Board "2" has a single
// field and no "Configuration", which covers the missing-field case.
const char* const TWO_BOARDS = R"({
  "Unit": { "ProductID": "QV-RLT-4", "UnitSerial": 123456, "Options": { "Fan": "2" } },
  "Boards": {
    "1": { "BoardInfo": { "Assembly": "3851-100", "BCS": "A", "Board": "3851", "PI": "01", "Rev": "B",
                          "Run": 7, "Serial": "SN1" },
           "Configuration": { "MAC": "02:51:56:00:00:01", "MAC1": "02-51-56-00-00-02" } },
    "2": { "BoardInfo": { "Board": "4410" } }
  }
})";

class SystemConfigTest : public ::testing::Test
{
protected:
    // std::filesystem::remove() returns false for a file that does not exist instead of throwing,
    // so a test may call this whether or not a file was written before.
    void Remove(const std::string& unitPath) { std::filesystem::remove(m_Board.Host(unitPath)); }

    // GoogleTest builds a new fixture object for each test, but the rows of a table within one
    // test share this root, so each row has to replace or remove the file the row before it left.
    SimBoardRoot m_Board;
};

TEST_F(SystemConfigTest, ReadsUnitDataAndBoards)
{
    m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, TWO_BOARDS);
    SystemConfig config;
    ASSERT_EQ(config.GetBoardCount(), 2u);

    SystemConfig::Hardware_t main;
    ASSERT_TRUE(config.GetHwInfoAtIndex(0, main));
    EXPECT_EQ(main.assembly, "3851-100");
    EXPECT_EQ(main.bcs, "A");
    EXPECT_EQ(main.board, "3851");
    EXPECT_EQ(main.pi, "01");
    EXPECT_EQ(main.rev, "B");
    EXPECT_EQ(main.run, "7") << "a number is read as its text";
    EXPECT_EQ(main.serial, "SN1");
    EXPECT_EQ(main.location, "Main Board");

    SystemConfig::Hardware_t daughter;
    ASSERT_TRUE(config.GetHwInfoAtIndex(1, daughter));
    EXPECT_EQ(daughter.board, "4410");
    EXPECT_EQ(daughter.serial, "") << "a missing field is empty";
    EXPECT_EQ(daughter.location, "Daughter Board");

    SystemConfig::Hardware_t beyond;
    EXPECT_FALSE(config.GetHwInfoAtIndex(2, beyond)) << "the index equal to the board count is out of range";

    std::string text;
    ASSERT_TRUE(config.GetUnitSerial(text));
    EXPECT_EQ(text, "123456");
    // The string still holds the serial here, so the comparison also shows that GetProductId()
    // replaces the old content and does not append to it.
    ASSERT_TRUE(config.GetProductId(text));
    EXPECT_EQ(text, "QV-RLT-4");
    CSF::CParam options;
    ASSERT_TRUE(config.GetUndetectableOptions(options));
    EXPECT_EQ(options.Get("Fan").ToString(), "2");
    CSF::CParam missing;
    EXPECT_FALSE(config.GetUnitData("Colour", missing));
    // The keys are those of the file, while GetHwInfoAtIndex() counts from 0: key "1" is index 0
    // and key "2" is index 1.
    EXPECT_EQ(config.GetHwInfo().Keys(), (std::vector<std::string>{"1", "2"}));

    SystemConfig::MacAddresses_t macs;
    ASSERT_TRUE(config.GetMacAddresses(macs));
    EXPECT_EQ(macs.mac.ToString(), "02:51:56:00:00:01");
    // The file spells this address with dashes; ToString() gives the colon form whichever
    // separator was read.
    EXPECT_EQ(macs.mac1.ToString(), "02:51:56:00:00:02");
    EXPECT_TRUE(config.Initialize());
}

// Boards are addressed by their position in the file, not by the sorted keys: "2" before "10"
// before "1" here, and the first board (for the MAC addresses) is the one the file lists first.
TEST_F(SystemConfigTest, BoardsFollowTheFilesOrder)
{
    m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, R"({"Boards": {
        "2": {"BoardInfo": {"Board": "4410"},
              "Configuration": {"MAC": "02:00:00:00:02:01", "MAC1": "02:00:00:00:02:02"}},
        "10": {"BoardInfo": {"Board": "5000"}},
        "1": {"BoardInfo": {"Board": "3851"},
              "Configuration": {"MAC": "02:00:00:00:01:01", "MAC1": "02:00:00:00:01:02"}}}})");
    SystemConfig config;
    ASSERT_EQ(config.GetBoardCount(), 3u);
    // The location follows the key and not the position: index 0 has key "2" and is the daughter
    // board, index 2 has key "1" and is the main board.
    const std::pair<const char*, const char*> expected[] = {
        {"4410", "Daughter Board"}, {"5000", "Unknown"}, {"3851", "Main Board"}};
    for (unsigned i = 0; i < 3; ++i)
    {
        SystemConfig::Hardware_t hardware;
        ASSERT_TRUE(config.GetHwInfoAtIndex(i, hardware)) << i;
        EXPECT_EQ(hardware.board, expected[i].first) << i;
        EXPECT_EQ(hardware.location, expected[i].second) << i;
    }
    SystemConfig::MacAddresses_t macs;
    ASSERT_TRUE(config.GetMacAddresses(macs));
    // Key "1" also carries a complete pair, ending in 01:01, so a lookup by key or by sorted order
    // would show up here as a different address.
    EXPECT_EQ(macs.mac.ToString(), "02:00:00:00:02:01");
    EXPECT_TRUE(config.Initialize());
}

TEST_F(SystemConfigTest, LocationComesFromTheKeysLeadingNumber)
{
    // "1a" counts as 1 because the digits at its start are enough. "x" has no number to read, and
    // the twenty nines exceed even a 64-bit integer, which must give "Unknown" and not a wrapped
    // value that happens to match a board.
    const struct
    {
        const char* key;
        const char* location;
    } cases[] = {
        {"1", "Main Board"}, {"2", "Daughter Board"}, {"3", "Unknown"},  {"1a", "Main Board"},
        {"x", "Unknown"},    {"0", "Unknown"},        {"-1", "Unknown"}, {"99999999999999999999", "Unknown"},
    };
    for (const auto& c : cases)
    {
        m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE,
                      std::string(R"({"Boards": {")") + c.key + R"(": {"BoardInfo": {"Board": "3851"}}}})");
        SystemConfig config;
        SystemConfig::Hardware_t hardware;
        ASSERT_TRUE(config.GetHwInfoAtIndex(0, hardware)) << c.key;
        EXPECT_EQ(hardware.location, c.location) << c.key;
    }
}

TEST_F(SystemConfigTest, MacAddressesNeedBothPortsOfTheFirstBoard)
{
    // Both addresses must parse for the call to succeed: the second row fails on a MAC1 with five
    // octets, the third on a MAC that is not hexadecimal. The last two rows have no first board to
    // read from.
    const struct
    {
        const char* boards;
        bool ok;
    } cases[] = {
        {R"({"1": {"Configuration": {"MAC": "02:00:00:00:00:01", "MAC1": "02:00:00:00:00:02"}}})", true},
        {R"({"1": {"Configuration": {"MAC": "02:00:00:00:00:01", "MAC1": "02:00:00:00:00"}}})", false},
        {R"({"1": {"Configuration": {"MAC": "zz", "MAC1": "02:00:00:00:00:02"}}})", false},
        {R"({"1": {"BoardInfo": {}}, "2": {"Configuration": {"MAC": "02:00:00:00:00:01",
             "MAC1": "02:00:00:00:00:02"}}})",
         false},  // only the first board counts
        {R"({})", false},
        {R"(["not", "an", "object"])", false},
    };
    for (const auto& c : cases)
    {
        m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, std::string(R"({"Boards": )") + c.boards + "}");
        SystemConfig config;
        SystemConfig::MacAddresses_t macs;
        EXPECT_EQ(config.GetMacAddresses(macs), c.ok) << c.boards;
    }
}

TEST_F(SystemConfigTest, UnusableFilesGiveNothing)
{
    // A board counts by its key alone: the empty object under "1" gives a count of 1 and a
    // successful read at index 0, though it has no fields.
    const struct
    {
        const char* text;  // nullptr: no file
        unsigned boards;
        bool serial;
    } cases[] = {
        {nullptr, 0, false},
        {"{ \"Unit\": ", 0, false},                       // not JSON
        {R"({"Boards": {"1": {}}})", 1, false},           // no "Unit"
        {R"({"Unit": {}, "Boards": [1, 2]})", 0, false},  // "Boards" without keys holds no board
        {R"("text")", 0, false},
    };
    for (const auto& c : cases)
    {
        if (c.text == nullptr)
        {
            Remove(SystemConfig::SYSTEM_CONFIG_FILE);
        }
        else
        {
            m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, c.text);
        }
        SystemConfig config;
        // Constructing a std::string from a null pointer is undefined, so the row without a file
        // gets a printable name.
        const std::string name = c.text == nullptr ? "(none)" : c.text;
        EXPECT_EQ(config.GetBoardCount(), c.boards) << name;
        std::string serial;
        EXPECT_EQ(config.GetUnitSerial(serial), c.serial) << name;
        SystemConfig::Hardware_t hardware;
        EXPECT_EQ(config.GetHwInfoAtIndex(0, hardware), c.boards > 0) << name;
        SystemConfig::MacAddresses_t macs;
        // This holds for the row with one board too, since that board has no "Configuration".
        EXPECT_FALSE(config.GetMacAddresses(macs)) << name;
    }
    // The last row left its file in place, so it is removed again to test Initialize() without
    // one.
    Remove(SystemConfig::SYSTEM_CONFIG_FILE);
    SystemConfig none;
    // Capturing starts after the construction, and the whole list is compared, so Initialize()
    // must log exactly this one error line.
    LogCapture errors("qvl.SystemConfig", log4cpp::Priority::ERROR);
    EXPECT_FALSE(none.Initialize());
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{"Initialize(): Config file failed"});
}

}  // namespace
