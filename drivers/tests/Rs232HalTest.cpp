// The RS-232 driver: register traces through a recording window (plain memory cannot show the
// speed strobe), and the terminal side on a socat pseudo-terminal with stty as the oracle.
#include "drivers/Rs232Hal.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/SocatPty.h"
#include "testing/system/RecordingMemAdapter.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

using Writes = std::vector<std::pair<unsigned, unsigned>>;
// The same path goes to Host() for the socat end and to Open() for the driver, so the two meet
// only while both are resolved in the simulated board's root.
constexpr const char* PORT = "/dev/ttyUL2";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The length comes from the string and not from a terminator, so NUL bytes inside it count. A text
// with NULs must therefore be built with an explicit length.
XP::CSlice<unsigned char> Bytes(const std::string& text)
{
    return XP::CSlice<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// ---- Registers ----

TEST(Rs232HalTest, SpeedIsWrittenThenLoadedWithTheStrobe)
{
    // Values are plain numbers cast to the enum, so the table can also hold ones outside 1 to 11:
    // 0 and 12 both end at 115200.
    const struct
    {
        unsigned value;
        unsigned speed;
    } cases[] = {
        {1, 1200},   {2, 2400},   {3, 4800},    {4, 9600},    {5, 19200},  {6, 38400},   {7, 57600},
        {8, 115200}, {9, 230400}, {10, 460800}, {11, 921600}, {0, 115200}, {12, 115200},
    };
    for (const auto& c : cases)
    {
        RecordingMemAdapter fpga;
        Rs232Hal hal(fpga);
        hal.SetSpeed(static_cast<SerialSpeed_e>(c.value));
        // The comparison covers the whole ordered trace. The speed and the constant must be in
        // place before the strobe goes to 1, and the strobe must return to 0; one extra write
        // fails the test too.
        EXPECT_EQ(fpga.Writes(), (Writes{{Rs232Hal::SPEED_REG, c.speed},
                                         {Rs232Hal::SPEED_CONSTANT_REG, 6250000},
                                         {Rs232Hal::LOAD_STROBE_REG, 1},
                                         {Rs232Hal::LOAD_STROBE_REG, 0}}))
            << "value " << c.value;
    }
}

TEST(Rs232HalTest, CharacterFormatReplacesOnlyItsOwnField)
{
    RecordingMemAdapter fpga;
    Rs232Hal hal(fpga);
    fpga.Preset(Rs232Hal::LINE_CONTROL_REG, 0xFFFF0003);  // length code 3 and bits no field owns
    hal.SetParity(SERIAL_PARITY_EVEN);
    EXPECT_EQ(fpga.Stored(Rs232Hal::LINE_CONTROL_REG), 0xFFFF0203u);
    // The second setter must keep what the first one wrote: 0x0203 with 0x10 added is 0x0213, and
    // the upper half stays 0xFFFF.
    hal.SetStopBits(SERIAL_STOP_BITS_2);
    EXPECT_EQ(fpga.Stored(Rs232Hal::LINE_CONTROL_REG), 0xFFFF0213u);
    // The strobe belongs to the speed sequence; a format change takes effect without it.
    EXPECT_FALSE(fpga.Touched(Rs232Hal::LOAD_STROBE_REG));

    // Each value of each table, over a word whose every field was set before.
    const struct
    {
        // A captureless lambda converts to this pointer, which gives four setters with different
        // enum types one signature.
        void (*set)(Rs232Hal&, unsigned);
        unsigned offset;
        unsigned mask;
        std::vector<std::pair<unsigned, unsigned>> codes;  // value -> field as written
    } tables[] = {
        {[](Rs232Hal& h, unsigned v) { h.SetDataBits(static_cast<SerialDataBits_e>(v)); },
         Rs232Hal::LINE_CONTROL_REG,
         0x00F,
         {{1, 3}, {2, 2}, {3, 1}, {4, 0}, {0, 0}, {9, 0}}},
        {[](Rs232Hal& h, unsigned v) { h.SetStopBits(static_cast<SerialStopBits_e>(v)); },
         Rs232Hal::LINE_CONTROL_REG,
         0x030,
         {{1, 0x00}, {2, 0x10}, {0, 0x00}, {3, 0x00}}},
        {[](Rs232Hal& h, unsigned v) { h.SetParity(static_cast<SerialParity_e>(v)); },
         Rs232Hal::LINE_CONTROL_REG,
         0xF00,
         {{1, 0x000}, {2, 0x100}, {3, 0x200}, {4, 0x300}, {5, 0x400}, {0, 0x000}, {6, 0x000}}},
        {[](Rs232Hal& h, unsigned v) { h.SetFlowControl(static_cast<SerialFlowControl_e>(v)); },
         Rs232Hal::FLOW_CONTROL_REG,
         0x00F,
         {{1, 0x0}, {2, 0xC}, {3, 0x3}, {0, 0x0}, {4, 0x0}}},
    };
    for (const auto& table : tables)
    {
        for (const auto& [value, field] : table.codes)
        {
            RecordingMemAdapter window;
            Rs232Hal driver(window);
            // Starting from all ones shows that a setter clears its field before filling it.
            // Parity value 3 must leave 0xFFFFF2FF; a setter that merely ORed its code in would
            // leave 0xFFFFFFFF. Values outside a table's range must store the code 0.
            window.Preset(table.offset, 0xFFFFFFFF);
            table.set(driver, value);
            EXPECT_EQ(window.Stored(table.offset), (0xFFFFFFFF & ~table.mask) | field)
                << "register 0x" << std::hex << table.offset << " value " << std::dec << value;
        }
    }
}

TEST(Rs232HalTest, RegisterByteAccessAndInterruptBit)
{
    RecordingMemAdapter fpga;
    Rs232Hal hal(fpga);
    unsigned char byte = 0;
    EXPECT_FALSE(hal.ReadByte(byte));
    // Status reads are answered from this queue in order, 1 first and then 0. With the 1 ReadByte
    // succeeds, whereas the call above failed before anything was queued.
    fpga.QueueReads(Rs232Hal::STATUS_REG, {1, 0});
    fpga.Preset(Rs232Hal::RECEIVE_DATA_REG, 0x1A5);
    EXPECT_TRUE(hal.ReadByte(byte));
    // The data register held 0x1A5; just its low eight bits are the received byte.
    EXPECT_EQ(byte, 0xA5);

    fpga.ClearTrace();
    // The explicit length 3 keeps the 0x00 in the middle. Each byte becomes one register write in
    // order, and 0xFF must arrive as 0xFF, not sign-extended to 0xFFFFFFFF.
    hal.WriteBytes(Bytes(std::string("\x0d\x00\xff", 3)));
    EXPECT_EQ(fpga.Writes(), (Writes{{Rs232Hal::TRANSMIT_DATA_REG, 0x0D},
                                     {Rs232Hal::TRANSMIT_DATA_REG, 0x00},
                                     {Rs232Hal::TRANSMIT_DATA_REG, 0xFF}}));

    // The bit under test is 0x10: 0x21 becomes 0x31 and then 0x21 again, so the other two set bits
    // survive both directions.
    fpga.Preset(Rs232Hal::CONTROL_REG, 0x21);
    hal.SetInterrupt(ENABLE_ENABLED);
    EXPECT_EQ(fpga.Stored(Rs232Hal::CONTROL_REG), 0x31u);
    hal.SetInterrupt(ENABLE_DISABLED);
    EXPECT_EQ(fpga.Stored(Rs232Hal::CONTROL_REG), 0x21u);
}

// ---- Terminal ----

// The driver on the port end of a socat line; the port end starts raw (as the unit's port is
// configured) or with a pty's defaults (to see what the driver itself changes).
class Rs232HalPtyTest : public ::testing::Test
{
protected:
    // The default argument makes this the default constructor that TEST_F needs, while a derived
    // fixture can still choose the other kind of port.
    explicit Rs232HalPtyTest(bool rawPort = true) : m_Pty(m_Board.Host(PORT), m_Board.Host("/line"), rawPort)
    {
    }

    // The flags of `stty -a`, one per word ("-echo", "icanon", ...).
    std::set<std::string> SttyFlags()
    {
        std::set<std::string> flags;
        // Folding stderr into the pipe puts stty's own error text into the failure message below.
        FILE* out = ::popen(("stty -a -F " + m_Pty.PortNode() + " 2>&1").c_str(), "r");
        if (out == nullptr)
        {
            // ASSERT macros need a function returning void, so the failure is recorded by hand and
            // an empty set goes back.
            ADD_FAILURE() << "cannot run stty";
            return flags;
        }
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), out) != nullptr)
            text += buffer;
        EXPECT_EQ(::pclose(out), 0) << text;
        std::istringstream words(text);
        for (std::string word; words >> word;)
        {
            // Extraction never yields an empty word, so back() has a character to look at.
            if (word.back() == ';')
                word.pop_back();
            // Words such as "speed" or "38400" get into the set as well. They drop out of a
            // before-and-after comparison as long as they are the same on both sides.
            if (word.find_first_of("=;") == std::string::npos)
                flags.insert(word);
        }
        return flags;
    }

    // The open-file flags of the process's descriptor on the port.
    int PortFdFlags()
    {
        // Each entry is a symbolic link named after a descriptor number and pointing to what is
        // open there, so the port is found without asking the driver for its descriptor.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        {
            // With an error code, a link that cannot be read gives an empty path, which does not
            // match, instead of an exception that would end the test.
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() != m_Pty.PortNode())
                continue;
            // The kernel prints the flags in octal, hence base 8 in the conversion below.
            std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
            for (std::string line; std::getline(info, line);)
                if (line.rfind("flags:", 0) == 0)
                    return std::stoi(line.substr(6), nullptr, 8);
        }
        ADD_FAILURE() << "the driver holds no descriptor on " << m_Pty.PortNode();
        // With all bits set, -1 also fails the callers' check that O_NONBLOCK is clear.
        return -1;
    }

    // The port's link lies in a simulated board's root and points into the host's devpts,
    // which the board's host policy passes through.
    SimBoardRoot m_Board{"qvl-rs232"};
    // Declared after m_Board because its constructor takes paths from it. Destruction runs the
    // other way, so the driver goes before the line and the line before the board's root.
    SocatPty m_Pty;
    RecordingMemAdapter m_Fpga;
    Rs232Hal m_Hal{m_Fpga};
};

class Rs232HalPtyDefaultsTest : public Rs232HalPtyTest
{
protected:
    // Passing false keeps the pty's default modes on the port end, so there are flags left for the
    // driver to clear.
    Rs232HalPtyDefaultsTest() : Rs232HalPtyTest(false) {}
};

TEST_F(Rs232HalPtyDefaultsTest, RawInputModeClearsExactlyItsFlags)
{
    // Every flag in question is switched on first, as one that was already off would not show up
    // as a change.
    ASSERT_EQ(
        std::system(("stty -F " + m_Pty.PortNode() + " ixon ixoff ixany icanon echo echoe isig").c_str()), 0);
    const std::set<std::string> before = SttyFlags();
    ASSERT_TRUE(m_Hal.Open(PORT));
    ASSERT_TRUE(m_Hal.SetRawInputMode());
    const std::set<std::string> after = SttyFlags();
    std::set<std::string> changed;
    // Both directions are collected, so a cleared flag appears twice: "echo" has gone and "-echo"
    // has come. Seven flags thus give fourteen words, and a change to some other setting makes the
    // sets differ.
    for (const std::string& flag : before)
        if (after.count(flag) == 0)
            changed.insert(flag);
    for (const std::string& flag : after)
        if (before.count(flag) == 0)
            changed.insert(flag);
    EXPECT_EQ(changed,
              (std::set<std::string>{"ixon", "ixoff", "ixany", "icanon", "echo", "echoe", "isig", "-ixon",
                                     "-ixoff", "-ixany", "-icanon", "-echo", "-echoe", "-isig"}));
}

TEST_F(Rs232HalPtyTest, BytesPassBothWaysUnchanged)
{
    ASSERT_TRUE(m_Hal.Open(PORT));
    ASSERT_TRUE(m_Hal.SetRawInputMode());
    // Without the length 9 the leading NUL would end the string at once. A port in cooked mode
    // could act on these bytes instead of passing them: XON and XOFF as flow control, ^C as a
    // signal, CR turned into a newline. The mode call does not touch CR translation, so the port
    // must start raw.
    const std::string bytes("\x00\xff\x0d\x11\x13\x03 ok", 9);  // NUL, 0xFF, CR, XON, XOFF, ^C
    EXPECT_EQ(m_Hal.Write(Bytes(bytes)), bytes.size());
    EXPECT_TRUE(m_Hal.Flush());
    EXPECT_EQ(m_Pty.Receive(bytes.size()), bytes);

    m_Pty.Send(bytes);
    XP::CSlice<unsigned char> buffer(64);
    std::string read;
    const auto end = Clock::now() + 5s;
    // A read may return part of the data, so pieces are gathered until all nine bytes are there or
    // five seconds are over. A read that times out adds nothing.
    while (read.size() < bytes.size() && Clock::now() < end)
    {
        const size_t n = m_Hal.Read(buffer, 1000);
        read.append(reinterpret_cast<const char*>(buffer.GetData()), n);
    }
    EXPECT_EQ(read, bytes);
}

TEST_F(Rs232HalPtyTest, NonBlockingReadReturnsAtOnceAndLeavesThePortBlocking)
{
    ASSERT_TRUE(m_Hal.Open(PORT));
    ASSERT_TRUE(m_Hal.SetRawInputMode());
    unsigned char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(m_Hal.NonBlockingRead(buffer, sizeof(buffer)), 0u);
    EXPECT_LT(Clock::now() - start, 500ms);
    // The descriptor must not be left in non-blocking mode, or a later blocking call on it would
    // return early.
    EXPECT_EQ(PortFdFlags() & O_NONBLOCK, 0);

    m_Pty.Send("abcdef");
    std::string read;
    ASSERT_TRUE(Eventually(
        [&]
        {
            // The limit of 4 forces at least two calls for six letters, so this also shows that
            // the remainder stays queued for the next call, in order.
            const size_t n = m_Hal.NonBlockingRead(buffer, 4);
            read.append(reinterpret_cast<const char*>(buffer), n);
            return read.size() >= 6;
        }));
    EXPECT_EQ(read, "abcdef");
    EXPECT_EQ(m_Hal.NonBlockingRead(buffer, 0), 0u);
    // Checked again because the calls since then also took the paths with data and with a zero
    // length.
    EXPECT_EQ(PortFdFlags() & O_NONBLOCK, 0);
}

TEST_F(Rs232HalPtyTest, CancelReadEndsAWaitingReadAtOnce)
{
    ASSERT_TRUE(m_Hal.Open(PORT));
    // The read blocks, so it needs its own thread. Its 60 s time-out lies far beyond the 2 s
    // allowed below, so running out of time cannot pass for a cancel.
    auto waiting = std::async(std::launch::async,
                              [&]
                              {
                                  XP::CSlice<unsigned char> buffer(16);
                                  return m_Hal.Read(buffer, 60000);
                              });
    // A timeout status means the read has not returned by itself.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    const auto start = Clock::now();
    m_Hal.CancelRead();
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_LT(Clock::now() - start, 2s);
}

// A line whose far end is gone reports a hang-up at once and forever: a timed read still takes
// its time-out, so a reader loop does not spin.
TEST(Rs232HalHangUpTest, ATimedReadOfAHungUpPortWaitsItsTimeOut)
{
    SimBoardRoot board("qvl-rs232");
    // Held by pointer so that the line can be destroyed in mid-test while the driver keeps its
    // descriptor.
    auto line = std::make_unique<SocatPty>(board.Host(PORT), board.Host("/line"));
    RecordingMemAdapter fpga;
    Rs232Hal hal(fpga);
    ASSERT_TRUE(hal.Open(PORT));
    line.reset();
    XP::CSlice<unsigned char> buffer(16);
    // The second round shows that the wait does not depend on the hang-up being new.
    for (int i = 0; i < 2; ++i)
    {
        const auto start = Clock::now();
        EXPECT_EQ(hal.Read(buffer, 300), 0u);
        // The limit is 50 ms below the requested 300 ms to allow for timer tolerance.
        EXPECT_GE(Clock::now() - start, 250ms);
    }
}

TEST(Rs232HalClosedTest, AfterAFailedOpenEveryCallReturnsZeroOrFalse)
{
    RecordingMemAdapter fpga;
    Rs232Hal hal(fpga);
    EXPECT_FALSE(hal.Open("/nonexistent/ttyUL2"));
    XP::CSlice<unsigned char> buffer(8);
    unsigned char raw[8];
    EXPECT_FALSE(hal.SetRawInputMode());
    // The form without a time-out must return as well, not wait on a descriptor that was never
    // opened.
    EXPECT_EQ(hal.Read(buffer), 0u);
    EXPECT_EQ(hal.Read(buffer, 10), 0u);
    EXPECT_EQ(hal.NonBlockingRead(raw, sizeof(raw)), 0u);
    EXPECT_EQ(hal.Write(Bytes("x")), 0u);
    EXPECT_FALSE(hal.Flush());
}

}  // namespace
