// qvlctl: command-line client of the data-model server.
//
// Exit status: 0 success; 1 the server refused (its message on stderr); 2 bad usage;
// 3 the server is not running or the connection broke; 4 no reply in time (a change may still
// be applied).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csfclient/CCsfConnection.h"

namespace
{

using CSF::CCsfConnection;
using CSF::CsfVar;
using json = nlohmann::json;

// The usage text below lists these values too, so a change has to be made in both places.
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SERVER = 3;
constexpr int EXIT_NO_REPLY = 4;
// Starts with a slash because main appends it to a root whose trailing slashes are gone.
constexpr const char* SOCKET_PATH = "/run/quorvale/csf.sock";

// The defaults named here are set in main (root "/", 10000 ms), so the two have to change
// together.
const char* USAGE =
    "Usage: qvlctl [options] command [arguments]\n"
    "\n"
    "Commands:\n"
    "  get NAME...                  read variables; NAME is label.instance (unitStatus.0),\n"
    "                               '%' matches any rest (alarmState.%)\n"
    "  set NAME=VALUE...            write the values as one transaction\n"
    "  dump TABLE...                every variable of the tables\n"
    "  watch PATTERN...             print each change of the matching variables\n"
    "  row-create TABLE INSTANCE [NAME=VALUE...]\n"
    "  row-remove TABLE INSTANCE\n"
    "  versions                     software versions\n"
    "\n"
    "Options:\n"
    "  --json                 machine-readable output\n"
    "  --socket PATH          server socket (default: ROOT/run/quorvale/csf.sock)\n"
    "  --root DIR             board root of the server (default: /)\n"
    "  --principal NAME       act for another principal (administrators only)\n"
    "  --count N              watch: stop after N events\n"
    "  --timeout MS           time-out of each request (default 10000)\n"
    "  --help                 this text\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  refused by the server (its reason on stderr)\n"
    "  2  bad usage\n"
    "  3  server not running, or the connection broke\n"
    "  4  no reply in time: the server is busy; a change (set, row-create, row-remove)\n"
    "     may still be applied, so read it back before trying again\n";

// Values are bytes; JSON output replaces what is not UTF-8.
std::string Dump(const json& value)
{
    // Without the replace handler dump throws on bytes that are not UTF-8, and nothing here would
    // catch it. The indent of -1 keeps the output on one line, so watch gives one JSON object per
    // line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes to stderr, which keeps stdout for data, and returns the status so that a caller can leave
// main in one statement.
int Usage(const std::string& message)
{
    std::cerr << "qvlctl: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

// Turns the connection's last error into an exit status, so it is called right after the request
// that failed. What is neither a refusal nor a time-out, such as a failed connect, counts as no
// server.
int Failed(const CCsfConnection& connection)
{
    std::cerr << "qvlctl: " << connection.LastError() << "\n";
    if (connection.LastWasRefusal())
        return EXIT_REFUSED;
    return connection.LastWasTimeout() ? EXIT_NO_REPLY : EXIT_NO_SERVER;
}

// Splits at the first '=', so a value may hold more of them: "a.0=x=y" gives the name "a.0" and
// the value "x=y". An empty value is accepted, an empty name is not. The outputs stay untouched
// when it returns false.
[[nodiscard]] bool SplitAssignment(const std::string& text, std::string& name, std::string& value)
{
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// With no variables the JSON form still prints an array, "[]", while the text form prints nothing.
// The table name is added for dump, whose rows can come from several tables.
void PrintVars(const std::vector<CsfVar>& vars, bool asJson, bool withTable)
{
    if (asJson)
    {
        json out = json::array();
        for (const auto& var : vars)
        {
            json item = {{"name", var.name}, {"instance", var.instance}, {"value", var.value}};
            if (withTable)
                item["table"] = var.table;
            out.push_back(std::move(item));
        }
        std::cout << Dump(out) << "\n";
        return;
    }
    for (const auto& var : vars)
    {
        if (withTable)
            std::cout << var.table << " ";
        std::cout << var.name << var.instance << "=" << var.value << "\n";
    }
}

}  // namespace

// Options may stand before or after the command, since the loop takes them out and leaves the
// command and its arguments in args. The command name and missing arguments are checked before the
// connection is made, the form of NAME=VALUE arguments after it.
int main(int argc, char** argv)
{
    bool asJson = false;
    std::string socketPath;
    std::string root = "/";
    std::string principal;
    // -1 means no limit; the option cannot set it, because negative numbers are refused.
    long count = -1;
    int timeoutMs = 10000;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again. The value is taken as it stands, even when it starts with dashes.
        auto value = [&](std::string& out)
        {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h")
        {
            // Help that was asked for goes to stdout with status 0, unlike a usage error;
            // arguments after it are not looked at.
            std::cout << USAGE;
            return 0;
        }
        else if (arg == "--json")
            asJson = true;
        else if (arg == "--socket")
        {
            if (!value(socketPath))
                return Usage("--socket needs a path");
        }
        else if (arg == "--root")
        {
            if (!value(root))
                return Usage("--root needs a folder");
        }
        else if (arg == "--principal")
        {
            if (!value(principal))
                return Usage("--principal needs a name");
        }
        else if (arg == "--count" || arg == "--timeout")
        {
            char* end = nullptr;
            // Empty text has to be caught here: strtol would return 0 with end at the terminator,
            // and the check below would accept it.
            if (!value(text) || text.empty())
                return Usage(arg + " needs a number");
            long number = std::strtol(text.c_str(), &end, 10);
            // The test of end refuses trailing characters, as in "10s". The upper bound keeps the
            // number within an int for the cast below, and it also refuses the limit value strtol
            // returns on overflow.
            if (*end != '\0' || number < 0 || number > 86400000)
                return Usage(arg + " needs a number");
            if (arg == "--count")
                count = number;
            else
                timeoutMs = static_cast<int>(number);
        }
        else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
            return Usage("unknown option " + arg);
        else
            args.push_back(arg);
    }
    // A word with a single dash, other than -h, and a bare "--" are not treated as options, so
    // they count as the command or an argument.
    if (args.empty())
        return Usage("no command");
    // A socket path given by option wins over the root, in whichever order the two came.
    if (socketPath.empty())
    {
        // "/srv/board/" becomes "/srv/board", which gives "/srv/board/run/quorvale/csf.sock". The
        // size check keeps one character, so "//" ends as "/", and the line below turns that into
        // an empty prefix.
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        socketPath = (root == "/" ? "" : root) + SOCKET_PATH;
    }

    // args is not empty at this point, so both the first element and the range after it are valid.
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // A new command needs an entry here besides its branch below and its usage line, or it is
    // refused as unknown.
    static const char* const commands[] = {"get",        "set",        "dump",    "watch",
                                           "row-create", "row-remove", "versions"};
    bool known = false;
    for (const char* c : commands)
        known = known || command == c;
    if (!known)
        return Usage("unknown command " + command);
    if (rest.empty() && command != "versions")
        return Usage(command + " needs arguments");

    CCsfConnection connection(timeoutMs);
    if (!connection.Connect(socketPath))
        return Failed(connection);

    if (command == "get")
    {
        std::vector<CsfVar> vars;
        if (!connection.Get(rest, vars))
            return Failed(connection);
        PrintVars(vars, asJson, false);
    }
    else if (command == "set")
    {
        // The whole list is parsed before the single Set call, so one malformed argument ends the
        // command with nothing written.
        std::vector<CsfVar> writes;
        for (const auto& assignment : rest)
        {
            std::string name, value;
            if (!SplitAssignment(assignment, name, value))
                return Usage("set expects NAME=VALUE, not " + assignment);
            CsfVar write;
            CSF::CCsfProtocol::SplitName(name, write.name, write.instance);
            write.value = value;
            writes.push_back(std::move(write));
        }
        if (!connection.Set(writes, principal))
            return Failed(connection);
        // Text mode prints nothing on success; the exit status is the answer.
        if (asJson)
            std::cout << "{\"ok\":true}\n";
    }
    else if (command == "dump")
    {
        std::vector<CsfVar> vars;
        if (!connection.Tables(rest, vars))
            return Failed(connection);
        PrintVars(vars, asJson, true);
    }
    else if (command == "row-create" || command == "row-remove")
    {
        // row-remove takes exactly two arguments, while row-create may be followed by initial
        // values.
        if (rest.size() < 2 || (command == "row-remove" && rest.size() != 2))
            return Usage(command + " expects TABLE INSTANCE");
        bool ok = false;
        if (command == "row-remove")
        {
            ok = connection.RowRemove(rest[0], rest[1]);
        }
        else
        {
            std::vector<CsfVar> values;
            for (size_t i = 2; i < rest.size(); ++i)
            {
                CsfVar value;
                // The name is passed on whole, without SplitName, because the row's instance is
                // given once, in rest[1].
                if (!SplitAssignment(rest[i], value.name, value.value))
                    return Usage("row-create expects NAME=VALUE, not " + rest[i]);
                values.push_back(std::move(value));
            }
            ok = connection.RowCreate(rest[0], rest[1], values);
        }
        if (!ok)
            return Failed(connection);
        if (asJson)
            std::cout << "{\"ok\":true}\n";
    }
    else if (command == "versions")
    {
        std::vector<CSF::CsfVersion> versions;
        if (!connection.Versions(versions))
            return Failed(connection);
        if (asJson)
        {
            json out = json::array();
            for (const auto& v : versions)
                out.push_back(
                    {{"key", v.key}, {"label", v.label}, {"version", v.version}, {"extra", v.extra}});
            std::cout << Dump(out) << "\n";
        }
        else
        {
            for (const auto& v : versions)
                std::cout << v.label << ": " << v.version << (v.extra.empty() ? "" : " " + v.extra) << "\n";
        }
    }
    else if (command == "watch")
    {
        // With a count of 0 the command subscribes and then ends at once with status 0; without a
        // count it runs until the connection fails or the process is stopped.
        if (!connection.Watch(rest))
            return Failed(connection);
        // Lines go out as they come: a reader on a pipe sees each change at once.
        for (long seen = 0; count < 0 || seen < count; ++seen)
        {
            CSF::CsfEvent event;
            int got = 0;
            // A result of 0 means that no event came within 1000 ms, which is normal for a quiet
            // variable, so the wait starts again. The request time-out therefore does not limit
            // how long watch waits.
            while ((got = connection.NextEvent(event, 1000)) == 0)
            {
            }
            if (got < 0)
                return Failed(connection);
            // Both forms end in std::endl, whose flush sends the line out; a plain newline could
            // stay in the buffer when stdout is a pipe.
            if (asJson)
                std::cout << Dump({{"name", event.name},
                                   {"instance", event.instance},
                                   {"old", event.oldValue},
                                   {"new", event.newValue}})
                          << std::endl;
            else
                std::cout << event.name << event.instance << " " << event.oldValue << " -> " << event.newValue
                          << std::endl;
        }
    }
    // Reached by the commands that succeeded, including a watch that has printed its full count.
    return 0;
}
