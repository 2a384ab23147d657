#pragma once
// The SDP file of a sender: what its IS-05 "transportfile" serves and its IS-04 manifest_href
// names. Written with Cmf::Sdp (the unit's one SDP writer) from the sender's record and its
// active transport parameters, so a receiver that fetches it joins the stream the sender sends
// now, not the one its record started with.
//
// What the text holds:
// - one media description per leg whose rtp_enabled is true, in leg order (path 0 the primary,
//   1 the secondary): the record's payload type of that leg, the active destination_ip and
//   destination_port, a source filter on the active source_ip; both legs enabled: "a=group:DUP";
// - ts-refclk: while PTP is locked with a grandmaster, "ptp=IEEE1588-2008:<gmid>:<domain>"
//   (the node's domain number); otherwise "localmac=" the MAC of the leg's interface;
//   "a=mediaclk:direct=0";
// - video in the encoding its IS-04 flow names (NmosNodeApi::VideoEncoding): JPEG XS (profile,
//   level, sublevel; bitrateKbps as the media's b=AS), H.264 (packetization-mode 1, b=AS),
//   H.265 (b=AS), else raw video with the picture fields of the record; audio
//   L16 for a 16-bit record, else L24, with rate, channels and packet time (0.125 and 1 ms and
//   the other ST 2110 times; another time is left out); ancillary data smpte291;
// - origin: the sender id's first 13 hex digits as session id (stable across restarts, below
//   2^53), the IS-04 version in milliseconds as session version, the first leg's source address;
//   session name the record's name.
//
// What never happens: a text for a sender the snapshot does not have, or with no leg enabled
// (nullopt: the API answers 404). Field texts from records cannot add lines (Cmf::Sdp drops line
// breaks).
//
// Stateless; any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "nmos/NmosConfigurator.h"

namespace Nmos
{

class NmosTransportFile
{
public:
    // activeParams: the sender's active "transport_params" (one object per leg).
    [[nodiscard]] static std::optional<std::string> Text(const NmosConfigurator::Snapshot_t& snapshot,
                                                         const std::string& senderName,
                                                         const std::string& senderId,
                                                         const nlohmann::json& activeParams);
};

}  // namespace Nmos
