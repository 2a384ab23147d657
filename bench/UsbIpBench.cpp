// One complete USB/IP import on loopback: the importer connects, sends the request, receives
// the reply and the device record, attaches the socket to a simulated vhci port and writes its
// import record, while the daemon functions of this process serve the request and hand the
// socket to the simulated usbip-host.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimUsbIp.h"
#include "testing/TestBoardRoot.h"
#include "usb/usbip/usbip-utils/usbip_network.h"
#include "usb/usbip/usbip-utils/usbip_utils.h"

namespace
{

// Port 3240 of a network namespace of the benchmark's own when it may make one (root), so a
// daemon of the machine does not stand in the way; the host's loopback otherwise.
void UsePrivateLoopback()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0)
    {
        request.ifr_flags |= IFF_UP;
        (void)::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    if (fd >= 0)
        ::close(fd);
}

void BM_UsbIpImportExchange(benchmark::State& state)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty, "qvl-usbip-bench");
    root.Write("/var/run/.keep", "");
    const auto devices =
        nlohmann::json::parse(R"([{"busid": "1-1.2", "driver": "usbip-host", "usualDriver": "usbhid"}])");
    root.Write(
        SimBoard::kDescriptionPath,
        nlohmann::json({{"models", {{{"name", "usbip"}, {"type", "usbip"}, {"devices", devices}}}}}).dump());
    SimBoard board(root.Root());
    if (!board.Start())
    {
        state.SkipWithError("the simulated board did not start");
        return;
    }
    HW::CHardwareSeam::Install(&board);
    SimUsbIp& model = *board.ModelAs<SimUsbIp>("usbip");

    // The layer's lines would cost more than the exchange: standard output goes to /dev/null
    // while the benchmark runs.
    std::cout.flush();
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 1);

    const int listenFd = usbipd_init() == 0 ? usbipd_listen(usbip_port_string) : -1;
    std::atomic<bool> stop{false};
    std::thread daemon(
        [&]
        {
            while (!stop)
            {
                const int fd = usbipd_accept(listenFd);
                if (fd < 0)
                    return;
                char busid[64] = {};
                (void)usbipd_recv_attaching(fd, busid, sizeof(busid));
                ::close(fd);
                // The kernel offers the device again once its connection is gone.
                model.EndConnection("1-1.2");
            }
        });

    (void)usbip_init();
    for (auto _ : state)
    {
        const int fd = usbip_attach_device("127.0.0.1", "1-1.2", nullptr);
        state.PauseTiming();
        if (fd < 0)
        {
            state.SkipWithError("the import failed");
            break;
        }
        (void)usbip_detach_device("3-1");
        ::close(fd);
        state.ResumeTiming();
    }
    usbip_uninit();

    stop = true;
    ::shutdown(listenFd, SHUT_RDWR);
    daemon.join();
    ::close(listenFd);
    usbipd_uninit();
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_UsbIpImportExchange)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    UsePrivateLoopback();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
