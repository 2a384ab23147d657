// qvlsim: drives the device models of a running simulated board through its control
// socket, one JSON request per reply line printed.
//
// Exit status: 0 every request succeeded; 1 the board refused one (its reply says why);
// 2 bad usage; 3 no board is listening or the connection broke.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"

namespace
{

using json = nlohmann::json;

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_BOARD = 3;

// Goes to stdout for --help and to stderr after a usage error. The defaults quoted in it, 0 and
// 5000, repeat the initial values in main and have to change with them.
const char* USAGE =
    "Usage: qvlsim [options] OP [KEY=VALUE...]\n"
    "       qvlsim [options] JSON...\n"
    "\n"
    "Sends one request built from OP and its KEY=VALUE pairs (a VALUE that parses as JSON\n"
    "is taken as JSON, otherwise as text), or each JSON object given, in order.\n"
    "\n"
    "Requests of the board (\"model\"=NAME sends OP to that model instead):\n"
    "  list                                       models, I2C buses, UIO lines\n"
    "  fpga.read offset=O                         stored word at O in the FPGA block\n"
    "  fpga.write offset=O value=V [mask=M]       set the word (or the bits of M)\n"
    "  uio.pulse device=/dev/uioN [count=N]       raise the interrupt line\n"
    "  gpio.set line=N value=0|1                  drive GPIO line N (kernel number); an edge\n"
    "                                             its \"edge\" file asks for wakes its watchers\n"
    "  i2c.read bus=B address=A register=R [length=N]\n"
    "  i2c.write bus=B address=A register=R value=V | data=[..]\n"
    "  snapshot model=outputframe|framebufreader file=PATH.png\n"
    "                                             save what the HDMI output shows (OSD over it) or\n"
    "                                             the frame reader's picture as PNG at PATH on this\n"
    "                                             host (a relative PATH from the current folder)\n"
    "Numbers may be written \"0x..\" (quote them for the shell: value='\"0x10\"').\n"
    "\n"
    "Options:\n"
    "  --root DIR      board root of the daemon (socket DIR/run/quorvale-sim.sock)\n"
    "  --socket PATH   control socket path\n"
    "  --wait MS       wait up to MS for the socket to appear (default 0)\n"
    "  --timeout MS    time-out of each reply (default 5000)\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 success, 1 refused by the board, 2 bad usage, 3 no board listening.\n";

// Returns the exit status so that main can report and leave in one statement.
int Usage(const std::string& message)
{
    std::cerr << "qvlsim: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

// Accepts a whole decimal number from 0 to 3600000, an hour in milliseconds, and leaves value
// untouched otherwise. "12x" fails because parsing stops before the end, and "" because nothing
// was parsed. A number too large for long is clamped by strtol and then fails the upper bound, so
// the cast to int cannot lose digits.
[[nodiscard]] bool ToInt(const char* text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 0 || parsed > 3600000)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    int waitMs = 0;
    int timeoutMs = 5000;
    std::vector<std::string> words;
    // Options and request words may be mixed in any order; whatever is not an option is kept in
    // words in the order given.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option that lacks its value because it comes last matches none of the branches that
        // need one, and ends up reported as an unknown option.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help")
        {
            std::cout << USAGE;
            return 0;
        }
        // --root and --socket fill the same variable, so the later one wins.
        if (arg == "--root" && hasValue)
            socketPath = SimControlClient::SocketPath(argv[++i]);
        else if (arg == "--socket" && hasValue)
            socketPath = argv[++i];
        else if (arg == "--wait" && hasValue)
        {
            if (!ToInt(argv[++i], waitMs))
                return Usage("--wait needs milliseconds");
        }
        else if (arg == "--timeout" && hasValue)
        {
            if (!ToInt(argv[++i], timeoutMs))
                return Usage("--timeout needs milliseconds");
        }
        else if (arg.rfind("--", 0) == 0)
            return Usage("unknown option " + arg);
        else
            words.push_back(arg);
    }
    if (socketPath.empty())
        return Usage("--root or --socket is needed");
    if (words.empty())
        return Usage("no request");

    std::vector<json> requests;
    // The first word alone decides the form: if it starts with a brace, all the words must be JSON
    // objects.
    if (words[0].front() == '{')
    {
        for (const auto& word : words)
        {
            // With exceptions turned off, a parse error gives a discarded value. A later word such
            // as 7 does parse, and is refused for not being an object.
            json request = json::parse(word, nullptr, false);
            if (request.is_discarded() || !request.is_object())
                return Usage("not a JSON object: " + word);
            requests.push_back(std::move(request));
        }
    }
    else
    {
        // The double braces make an object with one pair, not an array.
        json request = {{"op", words[0]}};
        for (size_t i = 1; i < words.size(); ++i)
        {
            // Splits at the first equals sign, so a value may contain more of them. An empty key
            // is refused, while an empty value is allowed and becomes empty text.
            const size_t equals = words[i].find('=');
            if (equals == std::string::npos || equals == 0)
                return Usage("expected KEY=VALUE, got " + words[i]);
            const std::string text = words[i].substr(equals + 1);
            json value = json::parse(text, nullptr, false);
            // value=7 is sent as a number, while model=chip does not parse and is sent as text. A
            // key given twice keeps its last value.
            request[words[i].substr(0, equals)] = value.is_discarded() ? json(text) : std::move(value);
        }
        requests.push_back(std::move(request));
    }
    // The board runs in another folder: a snapshot's file is named from ours.
    for (json& request : requests)
    {
        if (request.value("op", "") == "snapshot" && request.contains("file") && request["file"].is_string())
        {
            std::error_code error;
            const std::filesystem::path file = request["file"].get<std::string>();
            // An empty path is kept empty so that the check below refuses it instead of resolving
            // it against the current folder.
            const std::filesystem::path absolute = file.empty() ? file : std::filesystem::absolute(file, error);
            if (file.empty() || error)
                return Usage("snapshot needs file=PATH");
            // Dots are removed by text alone, without following links: ../a.png given in /home/x
            // becomes /home/a.png.
            request["file"] = absolute.lexically_normal().string();
        }
    }

    SimControlClient client;
    // Connecting comes after all parsing, so a usage error in the last request means that not even
    // the first was sent.
    if (!client.Connect(socketPath, waitMs))
    {
        std::cerr << "qvlsim: no simulated board listening on " << socketPath << "\n";
        return EXIT_NO_BOARD;
    }
    int status = 0;
    // Requests go out one at a time. A refusal does not stop the ones after it, and a later
    // success does not reset the status.
    for (const auto& request : requests)
    {
        json reply;
        // A failure here ends the run with 3 even if an earlier request was refused, and the
        // remaining requests are not sent.
        if (!client.Request(request, reply, timeoutMs))
        {
            std::cerr << "qvlsim: the connection to " << socketPath << " broke\n";
            return EXIT_NO_BOARD;
        }
        // An indent of -1 keeps the reply on one line, which lets callers read one reply per line.
        // Invalid UTF-8 is replaced, where the default handler would throw.
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        // A reply counts as success only if it is an object with "ok" true. The type is tested
        // first because value() throws on anything but an object.
        if (!reply.is_object() || !reply.value("ok", false))
            status = EXIT_REFUSED;
    }
    return status;
}
