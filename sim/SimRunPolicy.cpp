#include "sim/SimRunPolicy.h"

SimRunPolicy::SimRunPolicy()
{
    host.passThrough = {"/proc/sys/net", "/proc/net", "/sys/class/net"};
    host.programFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    host.exportRoot = true;
    host.loopbackOnly = true;
    host.realTimeThreads = false;
}
