// libFuzzer target: PtpRcvPkt of a started stack on any sequence of messages. The input is a
// run of records, each one byte of time (the manual XP clock moves on by its value times 10 ms,
// so announce-receipt time-outs fire where the input says), one length byte and that many bytes
// of message. The stack runs from one input to the next; each input starts the port afresh.
// Every result must be a known status, and the state and offset stay readable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptpkit/MacnicaInterface.h"
#include "ptpkit/PtpMessage.h"
#include "xp/CClock.h"

namespace
{
MacnicaInterface& Stack()
{
    static MacnicaInterface* stack = []
    {
        XP::CClock::UseManual();
        auto* s = new MacnicaInterface();
        (void)s->SetLogLevel(IMacnicaInterface::MACNICA_LOG_EMERG);
        const uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
        const uint8_t ip[4] = {10, 231, 0, 1};
        if (s->PtpOpen(nullptr, nullptr, nullptr, mac, ip, mac, ip, 0) != 0)
            std::abort();
        // The stack thread waits on XP's clock, whose statics exist by now: closing at exit,
        // before they go, ends the thread while they are still there.
        std::atexit([] { (void)Stack().PtpClose(); });
        return s;
    }();
    return *stack;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MacnicaInterface& stack = Stack();
    if (stack.PtpStart(0) != 0)
        std::abort();
    size_t at = 0;
    while (at + 2 <= size)
    {
        XP::CClock::Advance(uint64_t{data[at]} * 10);
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        const int result = stack.PtpRcvPkt(data + at, static_cast<uint32_t>(length), 0, 0x0AE70002);
        if (result < PTPKIT::RX_OK || result > PTPKIT::RX_BAD_ARGUMENT)
            std::abort();
        at += length;
        const int state = stack.GetPtpState();
        if (state != 2 && state != 3)
            std::abort();
        int32_t s = 0;
        int32_t ns = 0;
        (void)stack.GetPtpSampleOffset(&s, &ns);
        if (ns <= -1000000000 || ns >= 1000000000 || (s > 0 && ns < 0) || (s < 0 && ns > 0))
            std::abort();
    }
    return 0;
}
