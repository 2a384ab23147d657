#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim/SimControlClient.h"
#include "sim/SimControlServer.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

// A model with an op of its own: what the FPGA and chip models offer ("plug a cable").
class CableModel : public SimModel
{
public:
    using SimModel::SimModel;
    nlohmann::json HandleControl(const nlohmann::json& request) override
    {
        if (request.value("op", "") != "plug")
            return SimModel::HandleControl(request);
        plugged = request.at("plugged").get<bool>();  // throws on a malformed request
        return Ok();
    }
    bool plugged = false;
};

const auto s_cable = RegisterSimModel<CableModel>("test.cable");

class SimControlTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartBoard(
            {{{"name", "cable"}, {"type", "test.cable"}},
             {{"name", "lt8668sx"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-1"}, {"address", 0x43}}}));
        HW::CHardwareSeam::Install(m_board.get());
        ASSERT_TRUE(m_client.ConnectRoot(m_root, 2000));
    }

    nlohmann::json Ask(const nlohmann::json& request)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_client.Request(request, reply)) << request.dump();
        return reply;
    }

    // A raw connection, to send what the client class never would.
    int RawConnect()
    {
        const std::string path = SimControlClient::SocketPath(m_root);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }
    static std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
        return line;
    }

    SimControlClient m_client;
};

TEST_F(SimControlTest, BuiltInsDriveTheModelsADriverSees)
{
    const auto list = Ask({{"op", "list"}});
    EXPECT_TRUE(list["ok"].get<bool>());
    EXPECT_EQ(list["models"].size(), 2u);
    EXPECT_EQ(list["models"][0]["name"], "cable");
    EXPECT_EQ(list["models"][1]["type"], "i2c.registers");
    EXPECT_EQ(list["uio"], nlohmann::json({"/dev/uio4"}));

    // FPGA: a status bit set from outside, a driver's write read from outside.
    auto window = HW::CHardwareSeam::MapWindow("/dev/mem", 0x80000000, 0x1000);
    ASSERT_NE(window, nullptr);
    window->Write32(0x40, 0xF0);
    EXPECT_EQ(Ask({{"op", "fpga.read"}, {"offset", "0x40"}})["value"], 0xF0);
    EXPECT_TRUE(Ask({{"op", "fpga.write"}, {"offset", 0x40}, {"value", 1}, {"mask", 1}})["ok"].get<bool>());
    EXPECT_EQ(window->Read32(0x40), 0xF1u);

    // UIO: a pulse from outside wakes the driver's wait.
    auto line = HW::CHardwareSeam::OpenInterrupt("/dev/uio4");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(Ask({{"op", "uio.pulse"}, {"device", "/dev/uio4"}})["count"], 1);
    uint32_t count = 0;
    EXPECT_EQ(line->Wait(1000, count), 1);

    // I2C: change what a chip reports, by bus and address or by model name.
    EXPECT_TRUE(Ask({{"op", "i2c.write"},
                     {"bus", "/dev/i2c-1"},
                     {"address", "0x43"},
                     {"register", "0x8100"},
                     {"data", {0x12, 0x34}}})["ok"]
                    .get<bool>());
    auto bus = HW::CHardwareSeam::OpenI2cBus("/dev/i2c-1");
    std::vector<HW::I2cMessage> read{
        {0x43, false, {0xFF, 0x81}}, {0x43, false, {0x00}}, {0x43, true, {0, 0}}};
    ASSERT_TRUE(bus->Transfer(read));
    EXPECT_EQ(read[2].data, (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(Ask({{"model", "lt8668sx"}, {"op", "i2c.read"}, {"register", 0x8101}})["value"], 0x34);

    // A model's own op.
    EXPECT_TRUE(Ask({{"model", "cable"}, {"op", "plug"}, {"plugged", true}})["ok"].get<bool>());
    EXPECT_TRUE(m_board->ModelAs<CableModel>("cable")->plugged);
}

TEST_F(SimControlTest, BadRequestsGetAnErrorAndTheBoardGoesOn)
{
    const nlohmann::json bad[] = {
        {{"op", "nope"}},
        {{"no", "op"}},
        {{"model", "ghost"}, {"op", "x"}},
        {{"model", "cable"}, {"op", "plug"}},  // the model throws: answered, not fatal
        {{"model", "cable"}, {"op", "unplug"}},
        {{"op", "fpga.read"}, {"offset", 2}},
        {{"op", "fpga.read"}, {"offset", "0x20000000"}},
        {{"op", "fpga.read"}, {"offset", "-4"}},
        {{"op", "fpga.write"}, {"offset", 0}, {"value", "0x100000000"}},
        {{"op", "uio.pulse"}, {"device", "/dev/uio9"}},
        {{"op", "uio.pulse"}, {"device", "/dev/uio4"}, {"count", 100000}},
        {{"op", "i2c.read"}, {"bus", "/dev/i2c-1"}, {"address", 0x44}, {"register", 0}},
        {{"op", "i2c.read"}, {"bus", "/dev/i2c-1"}, {"address", 0x43}, {"register", 0x10000}},
        {{"op", "i2c.write"}, {"bus", "/dev/i2c-1"}, {"address", 0x43}, {"register", 0}, {"data", {256}}},
    };
    for (const auto& request : bad)
    {
        const auto reply = Ask(request);
        EXPECT_FALSE(reply.value("ok", true)) << request.dump();
        EXPECT_TRUE(reply.contains("error")) << request.dump();
    }

    const int fd = RawConnect();
    const std::string notJson = "{\"op\": \n[1,2]\n\n";
    ASSERT_EQ(::send(fd, notJson.data(), notJson.size(), 0), static_cast<ssize_t>(notJson.size()));
    EXPECT_NE(ReadLine(fd).find("\"ok\":false"), std::string::npos);
    EXPECT_NE(ReadLine(fd).find("\"ok\":false"), std::string::npos);
    ::close(fd);
    EXPECT_TRUE(Ask({{"op", "list"}})["ok"].get<bool>());
}

TEST_F(SimControlTest, ConnectionsAndRequestsAreBounded)
{
    // An endless line is cut off at the limit, with a reply, and the connection closed.
    const int fd = RawConnect();
    const std::string chunk(SimControlServer::kMaxLine / 4, 'x');
    for (int i = 0; i < 5; ++i)
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    EXPECT_NE(ReadLine(fd).find("too long"), std::string::npos);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed (a reset, as unread bytes were dropped)
    ::close(fd);

    // A complete line just above the limit is refused the same way.
    const int whole = RawConnect();
    std::string line = R"({"op":"list","pad":")" + std::string(SimControlServer::kMaxLine, 'x') + "\"}\n";
    EXPECT_EQ(::send(whole, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_NE(ReadLine(whole).find("too long"), std::string::npos);
    ::close(whole);

    // The fixture's client is one; fill up to the limit, then one more is turned away.
    std::vector<std::unique_ptr<SimControlClient>> clients;
    for (size_t i = 1; i < SimControlServer::kMaxClients; ++i)
    {
        clients.push_back(std::make_unique<SimControlClient>());
        ASSERT_TRUE(clients.back()->ConnectRoot(m_root));
        ASSERT_TRUE(clients.back()->Call({{"op", "list"}}));
    }
    const int extra = RawConnect();
    EXPECT_NE(ReadLine(extra).find("too many clients"), std::string::npos);
    ::close(extra);
    EXPECT_TRUE(m_client.Call({{"op", "list"}}));
}

TEST_F(SimControlTest, SocketIsPrivateAndGoesWithTheBoard)
{
    const std::string path = SimControlClient::SocketPath(m_root);
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    HW::CHardwareSeam::Install(nullptr);
    m_board->Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    nlohmann::json reply;
    EXPECT_FALSE(m_client.Request({{"op", "list"}}, reply, 1000));

    // Something other than a socket in the way is not ours to remove.
    std::ofstream(path) << "keep";
    EXPECT_FALSE(m_board->Start());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove(path);

    // A socket left behind by a killed board does not stop the next one.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ASSERT_TRUE(m_board->Start());
    SimControlClient client;
    ASSERT_TRUE(client.ConnectRoot(m_root));
    EXPECT_TRUE(client.Call({{"op", "list"}}));
}

}  // namespace
