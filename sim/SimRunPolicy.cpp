#include "sim/SimRunPolicy.h"

SimRunPolicy::SimRunPolicy()
{
    host.passThrough = {"/proc/sys/net", "/proc/net", "/sys/class/net"};
    host.programFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    host.exportRoot = true;
    host.loopbackOnly = true;
    host.realTimeThreads = false;
    codecUnit.failureFolder = "/var/lib/qvl-sim/codecunit/";
    codecUnit.memoryBase = 0x40000000;
    codecUnit.memorySize = 0x40000000;
}
