#pragma once
// Codes of the unit's network connectors and of the daisy-chain forwarding between them.
// Values are fixed: they are stored as decimal text in the data model, and any value of the
// underlying type may arrive, so no reader relies on the listed values alone.

// Connectors 1, 2, 3 are the interfaces "eth0", "eth1", "eth2" and the FPGA ports 0, 1, 2.
enum NetworkConnector_e : int
{
    NETWORK_CONNECTOR_NONE = 0,
    NETWORK_CONNECTOR_1 = 1,
    NETWORK_CONNECTOR_2 = 2,
    NETWORK_CONNECTOR_3 = 3,
    NETWORK_CONNECTOR_INVALID = 4,
};

// Daisy-chain forwarding between two ports; 0 and 4 are invalid.
enum TrafficForwardMode_e : int
{
    TRAFFIC_FORWARD_MODE_NONE = 0,
    TRAFFIC_FORWARD_MODE_1 = 1,
    TRAFFIC_FORWARD_MODE_2 = 2,
    TRAFFIC_FORWARD_MODE_3 = 3,
    TRAFFIC_FORWARD_MODE_INVALID = 4,
};
