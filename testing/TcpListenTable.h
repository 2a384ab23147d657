#pragma once
// The listening TCP sockets of a network namespace as the kernel lists them
// (/proc/<pid>/net/tcp): for tests that ask where a server listens without connecting to it.
// Addresses are the kernel's hex, in network byte order read as text ("0100007F" is
// 127.0.0.1, "00000000" every address); ports are hex too ("1F90" is 8080).

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

class TcpListenTable
{
public:
    // The "<address>:<port>" entries ("0100007F:1F90") of the listening sockets in the namespace
    // of process `pid` (0: the calling process); empty when the table cannot be read.
    static std::set<std::string> Read(pid_t pid = 0);
    // The addresses alone of those listening on `port`.
    static std::set<std::string> AddressesOn(uint16_t port, pid_t pid = 0);
};
