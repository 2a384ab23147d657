#pragma once
// Address resolution on an Ethernet interface: the MAC address that answers for an IPv4 address,
// and the announcement of an own address to the link.
//
// Both obey the installed host policy (XP::CHostPolicy): where the network is not the process's
// own (a daemon on device models outside a namespace of its own), nothing is sent, one log line
// says so, and the lookup gives an invalid MAC. Neither sends on an interface without Ethernet
// addresses (loopback).
//
// Threads: any thread; the lookup blocks its caller for at most ARP_REPLY_WAIT_MS when the
// kernel's neighbour table has no complete entry.

#include <cstdint>
#include <string>

#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace Cmf
{

// How long the lookup waits for an answer to its one request.
constexpr uint32_t ARP_REPLY_WAIT_MS = 500;

// The MAC of ip on ifname: the kernel's complete neighbour entry when there is one, else the
// sender of the answer to one ARP request; an invalid (all-zero) MAC when nobody answers, the
// address is no unicast address or the interface is not there.
XP::CMacAddress ArpMacAddressFromIpAddress(const XP::CIpAddress& ip, const std::string& ifname);

// One gratuitous ARP (a request for ip sent from ip and mac to the broadcast address). False,
// with a log line, when nothing was sent.
[[nodiscard]] bool SendGratuitousArp(const XP::CIpAddress& ip, const std::string& ifname,
                                     const XP::CMacAddress& mac);

}  // namespace Cmf
