#pragma once
// The Ethernet PHY driver interface the network subsystem's PHY adapter talks to. The
// enumerations travel as plain integers into the data model, so their values are fixed.

// The MAC whose MDIO bus reaches the PHY.
enum EthType_e : int
{
    ETH_TYPE_ETH0 = 0,
    ETH_TYPE_ETH1 = 1,
    ETH_TYPE_ETH2 = 2,
};

enum LinkStatus_e : int
{
    LINK_STATUS_NONE = 0,
    LINK_STATUS_DOWN = 1,
    LINK_STATUS_UP = 2,
};

enum Duplex_e : int
{
    DUPLEX_NONE = 0,
    DUPLEX_HALF = 1,
    DUPLEX_FULL = 2,
};

enum LinkSpeed_e : int
{
    LINK_SPEED_UNKNOWN = 0,  // the PHY reported its reserved speed code
    LINK_SPEED_1000M = 3,
    LINK_SPEED_100M_FULL = 4,
    LINK_SPEED_100M_HALF = 5,
    LINK_SPEED_10M_FULL = 6,
    LINK_SPEED_10M_HALF = 7,
    LINK_SPEED_NO_LINK = 8,  // published by the port monitor while the link is down, never by a driver
};

class PhyControlHal
{
public:
    virtual ~PhyControlHal() = default;
    // All three outputs are always written.
    virtual void GetLinkStatus(EthType_e eth, unsigned phyAddress, LinkSpeed_e& speed, LinkStatus_e& status,
                               Duplex_e& duplex) = 0;
};
