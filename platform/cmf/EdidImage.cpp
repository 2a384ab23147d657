/*
 * Checks an EDID image in steps that each test the length before they touch a fixed offset, so
 * each can also be called alone. The full check runs the header test first and the checksums last,
 * and stops at the first failure.
 */
#include "cmf/EdidImage.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <iterator>

namespace Cmf
{

namespace
{

constexpr size_t EXTENSION_COUNT_AT = 126;
constexpr unsigned char EDID_HEADER[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

}  // namespace

bool EdidImage::IsBlockSizeValid(unsigned long size)
{
    return size == BLOCK_SIZE || size == MAX_SIZE;
}

bool EdidImage::IsHeaderValid(const XP::CSlice<unsigned char>& image)
{
    // The length test must come first: std::equal reads eight bytes without knowing where the
    // image ends.
    return IsBlockSizeValid(image.GetLength()) &&
           std::equal(std::begin(EDID_HEADER), std::end(EDID_HEADER), image.begin());
}

bool EdidImage::IsExtensionCountValid(const XP::CSlice<unsigned char>& image)
{
    if (image.GetLength() == BLOCK_SIZE)
    {
        return image[EXTENSION_COUNT_AT] == 0;
    }
    if (image.GetLength() == MAX_SIZE)
    {
        return image[EXTENSION_COUNT_AT] == 1;
    }
    return false;
}

unsigned char EdidImage::CalculateCheckSum(const XP::CSlice<unsigned char>& image, unsigned long first,
                                           unsigned long end)
{
    unsigned sum = 0;
    // Bounded by the image too, so a caller's wrong end never reads past it.
    const unsigned long last = std::min<unsigned long>(end, image.GetLength() + 1);
    // The block's last byte is the checksum itself and stays out of the sum: for end 128 the loop
    // covers bytes 0 to 126.
    for (unsigned long i = first; i + 1 < last; ++i)
    {
        sum += image[i];
    }
    // A sum of 506 leaves 250 and gives 6. The outer remainder turns 256 into 0 when the sum is
    // already a multiple of 256.
    const auto checksum = static_cast<unsigned char>((256 - sum % 256) % 256);
    log4cpp::Category::getInstance("qvl.cmf.EdidImage")
        .debug("%s(): Upload edid file checksum = %u", "CalculateCheckSum", checksum);
    return checksum;
}

bool EdidImage::IsCheckSumValid(const XP::CSlice<unsigned char>& image)
{
    if (!IsBlockSizeValid(image.GetLength()))
    {
        return false;
    }
    if (CalculateCheckSum(image, 0, BLOCK_SIZE) != image[BLOCK_SIZE - 1])
    {
        return false;
    }
    return image.GetLength() == BLOCK_SIZE || CalculateCheckSum(image, BLOCK_SIZE, MAX_SIZE) == image[MAX_SIZE - 1];
}

bool EdidImage::IsValid(const XP::CSlice<unsigned char>& image)
{
    return IsHeaderValid(image) && IsExtensionCountValid(image) && IsCheckSumValid(image);
}

}  // namespace Cmf
