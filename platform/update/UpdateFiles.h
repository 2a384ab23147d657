#pragma once
// Files of the unit that the platform's update support names. Unit paths: XP resolves them
// under the board root.

// The unit's own identity, JSON: {"Unit": {"ProductID": "..."}}. It describes the unit, not a
// firmware image, so it lives outside the firmware partitions and survives every update.
inline constexpr const char* UNIT_INFO_FILE = "/etc/quorvale/unitinfo.json";

// The unit's trust store for firmware packages: PEM certificates that a package's signer must
// chain to. A unit has a trust store when this file exists (CPackageSignature).
inline constexpr const char* UPDATE_TRUST_FILE = "/etc/quorvale/update-trust.pem";
