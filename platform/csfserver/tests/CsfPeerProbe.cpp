// The unprivileged peer of CsfServerTest.SocketPeersAreKnownByTheirCredentials, as a program of
// its own: the test forks, drops to an unprivileged account and execs it. Running the client in
// the forked child of the threaded test process instead could hang on a lock (the allocator's,
// a logger's) that another thread held at the fork.
//
// Usage: csf_peer_probe SOCKET. Exit status: 0 when the server refused the admin write and the
// claimed principal and took the plain write, otherwise the step that went wrong (11 to 14).
#include "csfclient/CCsfConnection.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    CSF::CCsfConnection client(5000);
    if (!client.Connect(argv[1]))
        return 11;
    if (client.Set({{"", "demoAdmin", ".0", "x"}}) || !client.LastWasRefusal())
        return 12;
    if (client.Set({{"", "demoName", ".0", "x"}}, "root"))
        return 13;
    if (!client.Set({{"", "demoName", ".0", "from nobody"}}))
        return 14;
    return 0;
}
