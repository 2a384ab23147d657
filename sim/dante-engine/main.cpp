// qvl-dante-engine: the stand-in Dante engine of the simulated board (see SimDanteEngine.h).
//
//   qvl-dante-engine --name NAME [--split] [--no-semaphore] [--rate HZ] [--format WORD]
//       [--period SAMPLES] [--ring SAMPLES] [--tx N] [--rx N] [--source ramp|sine|silence|FILE]
//       [--record FILE] [--lead-file FILE] [--reset-tx N] [--reset-rx N] [--pid-file FILE]
//
// --lead-file: the engine consumes its Tx frames (clears each period once done) and keeps in
// FILE, as decimal text, the most frames the sender had written ahead of a period's start.
//
// Ticks one period every period-length of real time. SIGUSR1 makes a layout reset (the
// sequence odd for two periods, then even, with the --reset-tx/--reset-rx counts when given).
// SIGUSR2 switches the Rx channels between the --source and silence (the network going quiet).
// SIGTERM or SIGINT clears the active word and removes the segments and the semaphore. With
// --pid-file the engine writes its pid there once its segments exist, and ends the same way
// when that file goes or names another process (the board it served was removed or stopped).
#include <getopt.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/dante-engine/SimDanteEngine.h"

namespace
{

uint32_t Number(const char* text, const char* option)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul)
    {
        throw std::runtime_error(std::string("bad number for ") + option + ": " + text);
    }
    return static_cast<uint32_t>(value);
}

// Replaces the file at once: a reader sees the old or the new number, never a part.
bool WriteNumberFile(const std::string& path, long number)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        out << number << "\n";
        if (!out)
        {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool PidFileIsOurs(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    return in >> pid && pid == getpid();
}

void AddNs(timespec& t, uint64_t ns)
{
    const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / 1000000000ull);
    t.tv_nsec = static_cast<long>(total % 1000000000ull);
}

int64_t DiffNs(const timespec& a, const timespec& b)
{
    return (a.tv_sec - b.tv_sec) * 1000000000ll + (a.tv_nsec - b.tv_nsec);
}

int Run(int argc, char** argv)
{
    SimDanteEngine::Options options;
    std::string pidFile;
    std::string leadFile;
    int64_t resetTx = -1;
    int64_t resetRx = -1;
    static const option longOptions[] = {
        {"name", required_argument, nullptr, 'n'},     {"split", no_argument, nullptr, 's'},
        {"no-semaphore", no_argument, nullptr, 'S'},   {"rate", required_argument, nullptr, 'r'},
        {"format", required_argument, nullptr, 'f'},   {"period", required_argument, nullptr, 'p'},
        {"ring", required_argument, nullptr, 'R'},     {"tx", required_argument, nullptr, 't'},
        {"rx", required_argument, nullptr, 'x'},       {"source", required_argument, nullptr, 'i'},
        {"record", required_argument, nullptr, 'o'},   {"lead-file", required_argument, nullptr, 'L'},
        {"reset-tx", required_argument, nullptr, 'T'}, {"reset-rx", required_argument, nullptr, 'X'},
        {"pid-file", required_argument, nullptr, 'P'}, {nullptr, 0, nullptr, 0}};
    int c = 0;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1)
    {
        switch (c)
        {
            case 'n':
                options.name = optarg;
                break;
            case 's':
                options.split = true;
                break;
            case 'S':
                options.semaphore = false;
                break;
            case 'r':
                options.sampleRate = Number(optarg, "--rate");
                break;
            case 'f':
                options.format = Number(optarg, "--format");
                break;
            case 'p':
                options.samplesPerPeriod = Number(optarg, "--period");
                break;
            case 'R':
                options.samplesPerChannel = Number(optarg, "--ring");
                break;
            case 't':
                options.txChannels = Number(optarg, "--tx");
                break;
            case 'x':
                options.rxChannels = Number(optarg, "--rx");
                break;
            case 'o':
                options.recordFile = optarg;
                break;
            case 'L':
                leadFile = optarg;
                options.consumeTx = true;
                break;
            case 'T':
                resetTx = Number(optarg, "--reset-tx");
                break;
            case 'X':
                resetRx = Number(optarg, "--reset-rx");
                break;
            case 'P':
                pidFile = optarg;
                break;
            case 'i':
            {
                const std::string source = optarg;
                if (source == "ramp")
                    options.source = SimDanteEngine::Source_e::Ramp;
                else if (source == "sine")
                    options.source = SimDanteEngine::Source_e::Sine;
                else if (source == "silence")
                    options.source = SimDanteEngine::Source_e::Silence;
                else
                {
                    options.source = SimDanteEngine::Source_e::File;
                    options.sourceFile = source;
                }
                break;
            }
            default:
                throw std::runtime_error("unknown option (see the head of sim/dante-engine/main.cpp)");
        }
    }
    if (options.sampleRate == 0)
    {
        throw std::runtime_error("--rate must not be 0");
    }
    options.maxChannels = static_cast<uint32_t>(std::max({resetTx, resetRx, int64_t{0}}));
    const uint32_t nextTx = resetTx >= 0 ? static_cast<uint32_t>(resetTx) : options.txChannels;
    const uint32_t nextRx = resetRx >= 0 ? static_cast<uint32_t>(resetRx) : options.rxChannels;

    // Signals are taken synchronously between periods, never inside one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    SimDanteEngine engine(options);
    if (!pidFile.empty() && !WriteNumberFile(pidFile, getpid()))
    {
        throw std::runtime_error("cannot write " + pidFile);
    }
    std::cerr << "qvl-dante-engine: " << options.name << " runs, " << options.txChannels << " Tx and "
              << options.rxChannels << " Rx channels, " << options.samplesPerPeriod
              << " samples per period at " << options.sampleRate << " Hz" << std::endl;

    const uint64_t periodNs = uint64_t{options.samplesPerPeriod} * 1000000000ull / options.sampleRate;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    timespec lastCheck = next;
    int resetPeriods = 0;
    bool silent = false;
    uint32_t lead = 0;
    for (;;)
    {
        AddNs(next, periodNs);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (DiffNs(now, next) > 100000000)
        {
            next = now;  // far behind (a stopped process): go on from now, no burst
        }

        const timespec immediately{};
        const int signal = sigtimedwait(&signals, nullptr, &immediately);
        if (signal == SIGTERM || signal == SIGINT)
        {
            break;
        }
        if (signal == SIGUSR2)
        {
            silent = !silent;
            engine.SetSource(silent ? SimDanteEngine::Source_e::Silence : options.source);
            std::cerr << "qvl-dante-engine: " << options.name << (silent ? " silent" : " sounds again")
                      << std::endl;
        }
        if (signal == SIGUSR1 && resetPeriods == 0)
        {
            engine.BeginReset();
            resetPeriods = 2;
        }
        if (DiffNs(now, lastCheck) >= 1000000000ll)
        {
            lastCheck = now;
            if (!pidFile.empty() && !PidFileIsOurs(pidFile))
            {
                std::cerr << "qvl-dante-engine: " << pidFile << " is gone; stopping" << std::endl;
                break;
            }
        }
        if (resetPeriods > 0 && --resetPeriods == 0)
        {
            engine.EndReset(nextTx, nextRx);
        }
        engine.Tick();
        if (!leadFile.empty() && engine.MaxTxLead() != lead)
        {
            lead = engine.MaxTxLead();
            if (!WriteNumberFile(leadFile, lead))
            {
                throw std::runtime_error("cannot write " + leadFile);
            }
        }
    }
    engine.Destroy();
    if (!pidFile.empty() && PidFileIsOurs(pidFile))
    {
        std::remove(pidFile.c_str());
    }
    std::cerr << "qvl-dante-engine: " << options.name << " stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try
    {
        return Run(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "qvl-dante-engine: " << e.what() << std::endl;
        return 1;
    }
}
