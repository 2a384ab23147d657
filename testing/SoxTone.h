#pragma once
// The pitch and level of a recorded tone, with sox reading the file: its first channel taken to
// 48 kHz, the pitch the strongest frequency of its spectrum (not sox's zero-crossing count, which
// every click of a dropped block raises), the level its RMS as a fraction of full scale.

#include <optional>
#include <string>
#include <vector>

class SoxTone
{
public:
    struct Result
    {
        double hz = 0;
        double rms = 0;
    };

    // `format` describes a raw file to sox ({"-t", "raw", "-r", "48000", "-e", "signed", "-b",
    // "32", "-c", "2"}); empty for a file that describes itself (a WAV). nullopt, with sox's
    // output in *log, when sox fails or the file holds less than 10 ms.
    static std::optional<Result> Measure(const std::string& path, const std::vector<std::string>& format = {},
                                         std::string* log = nullptr);

    // The strongest frequency between `lowHz` and `highHz` of mono samples at `rate`, to a
    // quarter hertz, over at most the middle second (Hann window).
    static double PeakHz(const std::vector<double>& samples, unsigned rate, double lowHz = 50,
                         double highHz = 8000);
};
