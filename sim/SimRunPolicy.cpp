#include "sim/SimRunPolicy.h"

SimRunPolicy::SimRunPolicy()
{
    // "/dev/pts": a serial port stands in as a link to a pseudo-terminal, which exists only in
    // the kernel's devpts (a node made inside the board root opens with EIO).
    host.passThrough = {"/proc/sys/net", "/proc/net", "/sys/class/net", "/dev/pts"};
    host.programFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    host.exportRoot = true;
    host.loopbackOnly = true;
    host.realTimeThreads = false;
    host.pinnedThreads = false;
    codecUnit.failureFolder = "/var/lib/qvl-sim/codecunit/";
    codecUnit.memoryBase = 0x40000000;
    codecUnit.memorySize = 0x40000000;
}
