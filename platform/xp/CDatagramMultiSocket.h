#pragma once
// A set of UDP receive sockets, one per multicast group and port, waited on together.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "xp/CIpAddress.h"
#include "xp/CUncopyable.h"

namespace XP
{

class CDatagramMultiSocket : private CUncopyable
{
public:
    // Results of Wait.
    enum WaitResult_e
    {
        WAIT_READY = 0,
        WAIT_ERROR = -1,
        WAIT_TIMEOUT = 2,
    };

    CDatagramMultiSocket() = default;
    ~CDatagramMultiSocket();

    // A socket receiving datagrams sent to group:port. With join, the group is joined on the
    // interface whose address is localAddress (0.0.0.0: the kernel's choice). A socket bound
    // to a multicast group receives that group only, even when another socket of the process
    // joined a second group on the same port. A unicast or 0.0.0.0 group binds that address.
    // A join the host policy forbids (XP::CHostPolicy::MaySendFrom: on device models only
    // loopback joins) is refused with EPERM.
    // Returns the descriptor (1 or more), or -1 with errno set and one log line.
    [[nodiscard]] int AddConnection(const CIpAddress& group, uint16_t port, const CIpAddress& localAddress,
                                    bool join);
    // Leaves the group and closes the socket; false when fd is not one of ours.
    [[nodiscard]] bool RemoveConnection(int fd);
    void RemoveAll();
    size_t GetCount() const;

    // Waits up to timeoutMs for datagrams. WAIT_READY fills `ready` with the readable
    // descriptors in the order they were added; WAIT_TIMEOUT when none came (also with no
    // socket at all); WAIT_ERROR on a failed poll. Add and remove sockets only while no
    // thread waits: a descriptor closed during a wait could be reused by another file.
    [[nodiscard]] int Wait(unsigned timeoutMs, std::vector<int>& ready);

    // One datagram of at most `length` bytes (the rest of a longer one is dropped). Returns
    // the bytes read, -1 on error or when nothing is waiting; senderIp is the sender's IPv4
    // address in host byte order. With `arrival`, it receives the kernel's time stamp of the
    // datagram's arrival (CLOCK_REALTIME; every socket here asks for one with SO_TIMESTAMPNS),
    // {0, 0} when the kernel gave none.
    [[nodiscard]] ssize_t Read(int fd, void* buffer, size_t length, uint32_t& senderIp,
                               struct timespec* arrival = nullptr);

private:
    struct Connection_t
    {
        int fd = -1;
        CIpAddress group;
        CIpAddress local;
        bool joined = false;
    };

    static void Close(const Connection_t& connection);

    mutable std::mutex m_Mutex;
    std::vector<Connection_t> m_Connections;
};

}  // namespace XP
