#pragma once
// Codes that describe the unit as a whole: which side of the link it is on, the memory QoS
// profile of its codec unit, the three-state switch its settings use and the connection
// status its status variables report. Values are fixed: they are stored as decimal text in
// the data model, and any value of the underlying type may arrive, so no reader relies on the
// listed values alone.

#include <cstdint>

// The side of the link the unit is on: 1 receiver (the factory default), 2 transmitter; 0 and
// 3 are invalid.
enum UnitMode_e : int32_t
{
    UNIT_MODE_NONE = 0,
    UNIT_MODE_RECEIVER = 1,
    UNIT_MODE_TRANSMITTER = 2,
    UNIT_MODE_INVALID = 3,
};

// Memory QoS of the codec unit: 1 normal, 2 a 2160p encoder, 3 a 2160p decoder.
enum QosMode_e : int32_t
{
    QOS_MODE_NONE = 0,
    QOS_MODE_NORMAL = 1,
    QOS_MODE_ENCODE_2160P = 2,
    QOS_MODE_DECODE_2160P = 3,
};

// 0 means not set.
enum Enable_e : int
{
    ENABLE_NONE = 0,
    ENABLE_ENABLED = 1,
    ENABLE_DISABLED = 2,
};

// A connection or lock status: 1 connected (locked), 2 not; 0 means no status yet.
enum Lock_e : int
{
    LOCK_NONE = 0,
    LOCK_LOCKED = 1,
    LOCK_UNLOCKED = 2,
};
