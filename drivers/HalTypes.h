#pragma once
// Enumerations the FPGA drivers share with the controllers that call them. Values are
// fixed: they are stored as decimal text in the data model.

enum Enable_e : int
{
    ENABLE_NONE = 0,
    ENABLE_ENABLED = 1,
    ENABLE_DISABLED = 2,
};

// The unit's network connectors; connectors 1, 2, 3 are FPGA ports 0, 1, 2.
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
