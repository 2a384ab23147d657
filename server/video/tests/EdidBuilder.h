#pragma once
// Builds EDID images for tests: by default a 256-byte monitor that edid-decode --check passes
// (manufacturer ABC, product code 1234, 1920x1080p 60 Hz, name "ABC MONITOR", AC-3 6 channels,
// HDR static metadata). Setters change one field; Bytes() writes both checksums, so a test
// that wants a wrong one changes the bytes afterwards.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "xp/CSlice.h"

class EdidBuilder
{
public:
    // The four base-block descriptor slots.
    static constexpr size_t DESCRIPTOR_AT[] = {54, 72, 90, 108};

    EdidBuilder()
    {
        const uint8_t base[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                   0x04, 0x43, 0x34, 0x12, 0,    0,    0,    0,  //
                                   1,    30,   1,    3,    0x80, 60,   34,   120,
                                   0x0E, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,  //
                                   0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 1,    1,
                                   1,    1,    1,    1,    1,    1,    1,    1,  //
                                   1,    1,    1,    1,    1,    1};
        std::copy(std::begin(base), std::begin(base) + 54, m_Base.begin());
        Timing(0, 14850, 1920, 280, 1080, 45, false);
        Descriptor(
            1, {0, 0, 0, 0xFD, 0, 0x17, 0x3D, 0x0F, 0x44, 0x0F, 0, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20});
        Name(2, "ABC MONITOR\n ");
        Descriptor(3, {0, 0, 0, 0x10, 0});
        m_Blocks = {{0x42, 0x90, 0x04},
                    {0x23, 0x15, 0x07, 0x07},
                    {0x83, 0x01, 0x00, 0x00},
                    {0xE2, 0x00, 0x40},
                    {0xE3, 0x06, 0x05, 0x01}};
    }

    EdidBuilder& Manufacturer(uint8_t b8, uint8_t b9)
    {
        m_Base[8] = b8;
        m_Base[9] = b9;
        return *this;
    }
    EdidBuilder& ProductCode(uint16_t code)
    {
        m_Base[10] = code & 0xFF;
        m_Base[11] = code >> 8;
        return *this;
    }
    // A detailed timing in slot `slot` (clock in 10 kHz units); the sync fields are a fixed
    // small set that fits any blanking of 16 or more.
    EdidBuilder& Timing(size_t slot, unsigned clock, unsigned hActive, unsigned hBlank, unsigned vActive,
                        unsigned vBlank, bool interlaced)
    {
        std::vector<uint8_t> d(18, 0);
        d[0] = clock & 0xFF;
        d[1] = clock >> 8;
        d[2] = hActive & 0xFF;
        d[3] = hBlank & 0xFF;
        d[4] = ((hActive >> 8) << 4) | (hBlank >> 8);
        d[5] = vActive & 0xFF;
        d[6] = vBlank & 0xFF;
        d[7] = ((vActive >> 8) << 4) | (vBlank >> 8);
        d[8] = 8;      // h front porch
        d[9] = 4;      // h sync
        d[10] = 0x12;  // v front 1, v sync 2
        d[17] = (interlaced ? 0x80 : 0) | 0x1E;
        return Descriptor(slot, d);
    }
    // A display product name descriptor with these 13 text bytes (shorter text: padded with spaces).
    EdidBuilder& Name(size_t slot, std::string text)
    {
        text.resize(13, ' ');
        // Filled in place: GCC 12 at -O2 takes an insert at the end of a five-byte vector for a
        // write past it (-Warray-bounds, a false positive).
        std::vector<uint8_t> d(18, 0);
        d[3] = 0xFC;
        std::copy(text.begin(), text.end(), d.begin() + 5);
        return Descriptor(slot, d);
    }
    EdidBuilder& Descriptor(size_t slot, std::vector<uint8_t> bytes)
    {
        bytes.resize(18, 0);
        std::copy(bytes.begin(), bytes.end(), m_Base.begin() + DESCRIPTOR_AT[slot]);
        return *this;
    }
    // The CTA data blocks, each with its header byte.
    EdidBuilder& Blocks(std::vector<std::vector<uint8_t>> blocks)
    {
        m_Blocks = std::move(blocks);
        return *this;
    }
    EdidBuilder& CtaFlags(uint8_t flags)
    {
        m_CtaFlags = flags;
        return *this;
    }
    // 128 bytes, no extension.
    EdidBuilder& BaseOnly()
    {
        m_Extension = false;
        return *this;
    }

    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> image(m_Base.begin(), m_Base.end());
        image[126] = m_Extension ? 1 : 0;
        image[127] = Checksum(image, 0);
        if (!m_Extension)
        {
            return image;
        }
        std::vector<uint8_t> extension = {0x02, 0x03, 4, m_CtaFlags};
        for (const auto& block : m_Blocks)
        {
            extension.insert(extension.end(), block.begin(), block.end());
        }
        extension[2] = static_cast<uint8_t>(extension.size());
        extension.resize(128, 0);
        image.insert(image.end(), extension.begin(), extension.end());
        image[255] = Checksum(image, 128);
        return image;
    }
    XP::CSlice<unsigned char> Image() const { return Slice(Bytes()); }

    static XP::CSlice<unsigned char> Slice(const std::vector<uint8_t>& bytes)
    {
        return XP::CSlice<unsigned char>(bytes.data(), bytes.size());
    }
    // Rewrites both checksums of an image changed after Bytes(), so only the change is under test.
    static std::vector<uint8_t> Seal(std::vector<uint8_t> bytes)
    {
        bytes[127] = Checksum(bytes, 0);
        if (bytes.size() == 256)
        {
            bytes[255] = Checksum(bytes, 128);
        }
        return bytes;
    }
    // The byte that makes the 128 bytes from `first` add up to 0.
    static uint8_t Checksum(const std::vector<uint8_t>& image, size_t first)
    {
        unsigned sum = 0;
        for (size_t i = first; i < first + 127; ++i)
        {
            sum += image[i];
        }
        return static_cast<uint8_t>((256 - sum % 256) % 256);
    }

private:
    std::array<uint8_t, 128> m_Base{};
    std::vector<std::vector<uint8_t>> m_Blocks;
    uint8_t m_CtaFlags = 0xC1;
    bool m_Extension = true;
};
