#pragma once
// The shell commands that give a daemon started in a network namespace of its own
// (CDaemonHarness::InNewNamespace) the shipped board's network: its three adapters eth0..eth2
// as veth ends, with eth0's address. The unit's network is then its own, as on the unit, and
// no port it listens on (the serial bridge's, USB/IP's, the NMOS API's) meets another test's
// daemon.
constexpr const char* SHIPPED_BOARD_NETWORK =
    "for i in 0 1 2; do ip link add eth$i type veth peer name peer$i && ip link set eth$i multicast on up; "
    "done && ip addr add 10.0.0.61/24 dev eth0";
