/*
 * Measures a recording by letting sox turn it into 48 kHz mono 32-bit samples on its standard
 * output, then working out level and pitch in memory. Measure converts the bytes and computes the
 * RMS over the whole recording. It hands the same samples to PeakHz, which windows the middle part
 * and asks PowerAt for the power at one frequency after another.
 */
#include "testing/SoxTone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "testing/ChildProcess.h"

namespace
{

constexpr unsigned RATE = 48000;
// The spectrum is taken over at most the middle second: a quarter hertz of resolution needs
// no more, and the scan stays quick in a sanitizer build.
constexpr size_t MAX_SAMPLES = RATE;

// Power at `hz` of the Hann-windowed samples (Goertzel).
double PowerAt(const std::vector<double>& windowed, unsigned rate, double hz)
{
    // s1 and s2 carry the resonator's last two values, so one call costs one pass over the samples
    // and answers for one frequency.
    const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0;
    double s2 = 0;
    for (const double x : windowed)
    {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace

std::optional<SoxTone::Result> SoxTone::Measure(const std::string& path, const std::vector<std::string>& format,
                                                std::string* log)
{
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {path, "-t", "raw", "-e", "signed", "-b", "32", "-c", "1", "-r", std::to_string(RATE),
                             "-", "remix", "1"});
    ChildProcess sox;
    const int status = sox.Run(argv);
    const std::string bytes = sox.Stdout();
    if (log != nullptr)
    {
        *log = sox.Stderr();
    }
    // 4 * 48000 / 100 is 1920 bytes: 480 samples, or 10 ms.
    if (status != 0 || bytes.size() < 4 * RATE / 100)
    {
        return std::nullopt;
    }
    std::vector<double> samples(bytes.size() / 4);
    double sum = 0;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        int32_t word = 0;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        // Full scale maps to -1 up to just under 1: 0x40000000 gives 0.5.
        samples[i] = word / 2147483648.0;
        sum += samples[i] * samples[i];
    }
    Result result;
    result.rms = std::sqrt(sum / samples.size());
    result.hz = PeakHz(samples, RATE, 50, 8000);
    return result;
}

double SoxTone::PeakHz(const std::vector<double>& samples, unsigned rate, double lowHz, double highHz)
{
    const size_t count = std::min(samples.size(), MAX_SAMPLES);
    // The window below divides by count - 1, so a single sample is too few.
    if (count < 2)
    {
        return 0;
    }
    const size_t first = (samples.size() - count) / 2;
    std::vector<double> windowed(count);
    for (size_t i = 0; i < count; ++i)
    {
        windowed[i] = samples[first + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (count - 1)));
    }
    // Coarse steps of 5 Hz, then quarter hertz steps around the strongest.
    auto scan = [&](double from, double to, double step)
    {
        double best = from;
        // Lower than the zero power of silence, for which the scan therefore returns its first
        // frequency.
        double bestPower = -1;
        for (double hz = from; hz <= to; hz += step)
        {
            const double power = PowerAt(windowed, rate, hz);
            if (power > bestPower)
            {
                bestPower = power;
                best = hz;
            }
        }
        return best;
    };
    const double coarse = scan(lowHz, highHz, 5);
    // A 441 Hz tone gives coarse = 440, then a scan from 435 to 445 Hz. The default range takes
    // 1591 + 41 passes this way, against some 31800 in quarter hertz steps throughout.
    return scan(std::max(lowHz, coarse - 5), std::min(highHz, coarse + 5), 0.25);
}
