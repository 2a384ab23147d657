/*
 * Stores whole percentages, rounded down: 2 of 3 steps gives 66.
 */
#include "update/CUpdate.h"

void CUpdate::Progress(unsigned int done, unsigned int total)
{
    const uint32_t scaled = static_cast<uint32_t>(done) * 100u;
    m_Percentage = total == 0 ? 0 : scaled / total;
}
