#pragma once
// The NAL units of an Annex-B stream as the receive ring delivers them: each with a 4-byte
// start code.

#include <cstdint>
#include <vector>

#include "cmf/AnnexBReader.h"

inline std::vector<std::vector<uint8_t>> StartCodedUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    Cmf::AnnexBReader reader(stream.data(), stream.size());
    const uint8_t* unit = nullptr;
    size_t size = 0;
    while (reader.Next(unit, size))
    {
        std::vector<uint8_t> bytes = {0, 0, 0, 1};
        bytes.insert(bytes.end(), unit, unit + size);
        units.push_back(std::move(bytes));
    }
    return units;
}
