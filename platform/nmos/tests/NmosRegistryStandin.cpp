/*
 * Runs the Python registry as a child process and turns its request log into test expectations.
 * The constructor starts it and learns the port from its standard output; after that the two sides
 * share only files in the private folder, the mode file written here and the logs read here. Each
 * read parses the whole log afresh, so an index into the requests stays valid as the log grows.
 */
#include "nmos/tests/NmosRegistryStandin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "nmos/NmosNodeApi.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"

NmosRegistryStandin::NmosRegistryStandin(const Options_t& options)
{
    // The prefix must come first, as it is the command that runs the rest.
    std::vector<std::string> argv = options.prefix;
    const std::vector<std::string> own = {"/usr/bin/python3", QVL_NMOS_STANDIN, "--schemas", QVL_NMOS_SCHEMAS_DIR,
                                          "--log", LogPath(), "--mode-file", ModePath(),
                                          "--query-log", m_Folder.Path() + "/queries.log", "--address",
                                          options.address, "--port", std::to_string(options.port)};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    // If either step fails the port stays 0, which tests check before going on.
    if (m_Process.Start(argv) && m_Process.WaitForStdout("port "))
    {
        const std::string out = m_Process.Stdout();
        m_Port = static_cast<uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
    }
}

NmosRegistryStandin::~NmosRegistryStandin()
{
    static_cast<void>(Stop());
}

int NmosRegistryStandin::Stop()
{
    // A process that has already ended gets no signal; Wait() supplies its status, so the
    // destructor can follow an explicit Stop().
    return m_Process.IsRunning() ? m_Process.Stop(SIGTERM) : m_Process.Wait();
}

void NmosRegistryStandin::SetMode(const std::string& mode) const
{
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // mode is written out on return.
    std::ofstream(ModePath()) << mode;
}

std::vector<nlohmann::json> NmosRegistryStandin::Read(const std::string& path)
{
    std::vector<nlohmann::json> requests;
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line))
    {
        // A line still being written is read next time.
        if (!line.empty() && line.back() == '}')
        {
            requests.push_back(nlohmann::json::parse(line));
        }
    }
    return requests;
}

bool NmosRegistryStandin::WaitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    return Eventually([&] { return Requests().size() >= count; }, limit, std::chrono::milliseconds(20));
}

void NmosRegistryStandin::ExpectRegistration(const std::vector<nlohmann::json>& requests, size_t from, size_t count)
{
    // A repeated id passes below as an update but is listed once: five requests with one repeat
    // give four ids.
    EXPECT_EQ(ExpectRegistered(requests, from, from + count).size(), count) << "each resource once";
}

std::vector<std::string> NmosRegistryStandin::ExpectRegistered(const std::vector<nlohmann::json>& requests,
                                                               size_t from, size_t to)
{
    std::vector<std::string> ids;
    if (from >= to || to > requests.size())
    {
        ADD_FAILURE() << "requests [" << from << ", " << to << ") of " << requests.size();
        return ids;
    }
    EXPECT_EQ(requests[from]["type"], "node");
    int previous = Nmos::NmosNodeApi::RESOURCE_NODE;
    for (size_t index = from; index < to; ++index)
    {
        const auto& request = requests[index];
        EXPECT_EQ(request["method"], "POST") << request;
        EXPECT_TRUE(request["valid"].get<bool>()) << request;
        const std::string id = request.value("id", "");
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
        {
            EXPECT_EQ(request["status"], 201) << request;
            const int kind = Nmos::NmosNodeApi::KindOf(request["type"]);
            EXPECT_LE(previous, kind) << request;
            // Only new resources move this on, so a device may be updated after a receiver was
            // registered, but a new device there fails.
            previous = kind;
            ids.push_back(id);
        }
        else
        {
            EXPECT_EQ(request["status"], 200) << "an update of a registered resource: " << request;
        }
    }
    return ids;
}
