#include "ptpkit/BestMaster.h"

#include <tuple>

namespace PTPKIT
{

namespace
{
// -1, 0 or 1 as a < b, a == b, a > b: lower values are better throughout the comparison.
template <class T>
int Order(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

std::tuple<uint64_t, uint16_t> Key(const PortIdentity& id)
{
    return {id.clockIdentity, id.portNumber};
}

// Two paths to the same grandmaster (figure 28 of the standard).
int CompareTopology(const MasterDataSet& a, const MasterDataSet& b)
{
    if (a.stepsRemoved > b.stepsRemoved + 1)
        return 1;
    if (b.stepsRemoved > a.stepsRemoved + 1)
        return -1;
    if (a.stepsRemoved != b.stepsRemoved)
    {
        // One step apart: the shorter path wins unless the longer one's Announce came back to
        // the port that sent it.
        const MasterDataSet& longer = a.stepsRemoved > b.stepsRemoved ? a : b;
        if (Key(longer.receiver) == Key(longer.sender))
            return 0;
        return a.stepsRemoved > b.stepsRemoved ? 1 : -1;
    }
    if (const int bySender = Order(Key(a.sender), Key(b.sender)); bySender != 0)
        return bySender;
    return Order(a.receiver.portNumber, b.receiver.portNumber);
}
}  // namespace

int CompareDataSets(const MasterDataSet& a, const MasterDataSet& b)
{
    if (a.grandmasterIdentity == b.grandmasterIdentity)
        return CompareTopology(a, b);
    const auto rank = [](const MasterDataSet& m)
    {
        return std::make_tuple(m.priority1, m.quality.clockClass, m.quality.clockAccuracy,
                               m.quality.offsetScaledLogVariance, m.priority2, m.grandmasterIdentity);
    };
    return Order(rank(a), rank(b));
}

}  // namespace PTPKIT
