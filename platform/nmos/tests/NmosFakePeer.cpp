/*
 * Launches a Python peer script as a child process and gives a test its handles on it. The
 * constructor builds the command line, starts it and blocks until the port shows on stdout. From
 * then on the private folder links both sides: Control writes there and Patches reads. Stop can be
 * called early, since the destructor calls it again.
 */
#include "nmos/tests/NmosFakePeer.h"
#include "testing/TestPaths.h"

#include <csignal>
#include <fstream>
#include <sstream>

NmosFakePeer::NmosFakePeer(const Options_t& options) : m_Options(options)
{
    std::vector<std::string> argv = options.prefix;
    const std::vector<std::string> own = {"/usr/bin/python3", QVL_NMOS_FAKE_PEER, "--fixture",
                                          std::string(QVL_NMOS_PEER_FIXTURES) + "/" + options.fixture, "--schemas",
                                          QVL_NMOS_SCHEMAS_DIR, "--log", m_Folder.Path() + "/patches.log",
                                          "--control", m_Folder.Path() + "/control.json", "--address",
                                          options.address, "--id-salt", options.idSalt};
    argv.insert(argv.end(), own.begin(), own.end());
    if (options.advertise)
    {
        argv.push_back("--advertise");
    }
    if (!options.registry.empty())
    {
        argv.insert(argv.end(), {"--register", options.registry});
    }
    if (m_Process.Start(argv) && m_Process.WaitForStdout("port "))
    {
        const std::string out = m_Process.Stdout();
        // The 5 is the length of "port ", and stoi stops at the first non-digit: "port 40123"
        // gives 40123. After a failed start m_Port keeps its 0.
        m_Port = static_cast<uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
    }
}

NmosFakePeer::~NmosFakePeer()
{
    static_cast<void>(Stop());
}

int NmosFakePeer::Stop()
{
    return m_Process.IsRunning() ? m_Process.Stop(SIGTERM) : m_Process.Wait();
}

void NmosFakePeer::Control(const nlohmann::json& control) const
{
    // Written whole, then renamed: the script never reads half a document.
    const std::string path = m_Folder.Path() + "/control.json";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // rename.
    std::ofstream(path + ".new") << control.dump();
    std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<nlohmann::json> NmosFakePeer::Patches() const
{
    std::vector<nlohmann::json> patches;
    std::ifstream log(m_Folder.Path() + "/patches.log");
    std::string line;
    while (std::getline(log, line))
    {
        // getline also returns a last line that has no newline yet; one without its closing brace
        // is left out, as parse throws on broken JSON.
        if (!line.empty() && line.back() == '}')
        {
            patches.push_back(nlohmann::json::parse(line));
        }
    }
    return patches;
}

nlohmann::json NmosFakePeer::LoadFixture(const std::string& name, const std::string& address, uint16_t port)
{
    std::ifstream file(std::string(QVL_NMOS_PEER_FIXTURES) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    std::string document = text.str();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@ADDRESS@", address},
                                   std::pair<std::string, std::string>{"@PORT@", std::to_string(port)}})
    {
        // The search resumes behind the inserted text, so a value that contains its own marker
        // cannot loop forever.
        for (size_t at = document.find(from); at != std::string::npos; at = document.find(from, at + to.size()))
        {
            document.replace(at, from.size(), to);
        }
    }
    return nlohmann::json::parse(document);
}
