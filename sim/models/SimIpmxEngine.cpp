/*
 * Answers register hooks from mailbox state: a write strobe takes the word that the channel, index
 * and data registers hold, and a read hook returns the stored word its index registers select.
 * When the board has a packet engine, one thread copies the written RTCP blocks, stamps them and
 * sends them as sender reports, while the receiver's thread turns arriving reports into the words
 * the read hooks return. Hooks, both threads and control requests share this state under m_Mutex,
 * which is released while reports are sent and the receive table is followed.
 */
#include "sim/models/SimIpmxEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t REG_VIDEO_TX_CLOCK = 0x91080;
// The first of four consecutive words, 0x910B0 to 0x910BC, which VideoTxClock() adds up.
constexpr uint64_t REG_TIMESTAMP_INCREMENT = 0x910B0;  // four frames of 90 kHz ticks
// The video processing's output timing block: on a transmitter the picture the encoder cores
// take, in the JPEG XS core's format.
constexpr uint64_t REG_PROCESS_TIMING_VERTICAL = 0x9A058;    // total in bits 31-16
constexpr uint64_t REG_PROCESS_TIMING_HORIZONTAL = 0x9A074;  // total in bits 31-16
constexpr uint64_t REG_HDR_TX_RESET = 0x91500;
constexpr uint64_t REG_HDR_TX_STROBE = 0x91510;
constexpr uint64_t REG_HDR_TX_INDEX = 0x91514;
constexpr uint64_t REG_HDR_TX_DATA = 0x91518;
constexpr uint64_t REG_HDR_RX_INDEX = 0x91D10;
constexpr uint64_t REG_HDR_RX_DATA = 0x91D14;
// A mailbox index beyond any packet the engine holds.
constexpr uint32_t MAX_WORDS = 256;

// The engine's eight RTP/RTCP channels; the video ones of the two IP groups.
constexpr unsigned CHANNELS = 8;
// SendReport() picks the RTP clock by these two numbers; the other channels count at the audio
// rate.
constexpr unsigned VIDEO_CHANNEL_GROUP_1 = 0;
constexpr unsigned VIDEO_CHANNEL_GROUP_2 = 3;
constexpr uint32_t VIDEO_RTP_CLOCK = 90000;
constexpr uint32_t AUDIO_RTP_CLOCK = 48000;
// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint64_t IPMX_NTP_UNIX_OFFSET = 2208988800ULL;
// The sender report's words: header, SSRC, NTP time (2), RTP time, packet and octet counts.
constexpr size_t SR_NTP_WORD = 2;
constexpr size_t SR_RTP_WORD = 4;
// Also the shortest report taken in either direction: 7 words, 28 bytes. SendReport() writes words
// 2 to 4 unchecked and relies on this minimum.
constexpr size_t SR_HEADER_WORDS = 7;
constexpr uint32_t RTCP_VERSION = 2;
constexpr uint32_t RTCP_SENDER_REPORT = 200;
// Where a video block carries the sender's measured clock (high word first).
constexpr size_t MEASURED_CLOCK_WORD = 48;
// The longest sleep of RtcpRun(). The report period is only checked on a wake-up, so a periodic
// report can leave up to about this much late.
constexpr std::chrono::milliseconds FOLLOW_PERIOD{100};

log4cpp::Category& IpmxEngineLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimIpmxEngine");
}

// Registration is a side effect of initialising this constant, so the model can be named in a
// configuration before any code here is called.
const auto s_ipmxEngineRegistration = RegisterSimModel<SimIpmxEngine>("ipmxengine");

// Anything but an array gives an empty list. An element that does not convert to a number, such as
// a string, makes get() throw; callers build the list before they take the lock, so the mailbox
// state is then unchanged.
std::vector<uint32_t> WordsFrom(const nlohmann::json& array)
{
    std::vector<uint32_t> words;
    if (array.is_array())
    {
        for (const auto& w : array)
        {
            words.push_back(w.get<uint32_t>());
        }
    }
    return words;
}
}  // namespace

SimIpmxEngine::SimIpmxEngine(const std::string& name, const nlohmann::json&) : SimModel(name) {}

// The order matters: the model's thread calls into m_RtcpReceiver, so it is joined before the
// receiver is destroyed. Without a packet engine neither was created, and both steps do nothing.
SimIpmxEngine::~SimIpmxEngine()
{
    {
        // The wait in RtcpRun() tests m_Stop under this mutex. Setting it under the same lock
        // means the notify cannot fall between that test and the sleep.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_RtcpThread.joinable())
    {
        m_RtcpThread.join();
    }
    // The receiver's thread stops before the state its listeners write.
    m_RtcpReceiver.reset();
}

// Returns false when any hook was refused, and then starts no network side.
bool SimIpmxEngine::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Hooks.Bind(board.Fpga());
    // Wraps a const member function as a read hook. The address is dropped because each handler
    // serves a single register.
    auto read = [this](uint32_t (SimIpmxEngine::*handler)() const) -> SimRegisterSpace::ReadHook
    { return [this, handler](uint64_t) { return std::optional<uint32_t>((this->*handler)()); }; };
    auto write = [this](void (SimIpmxEngine::*handler)(uint32_t)) -> SimRegisterSpace::WriteHook
    { return [this, handler](uint64_t, uint32_t value) { (this->*handler)(value); }; };
    // In the lines below the call stands left of "&& ok", so the remaining hooks are still
    // registered after one has failed.
    bool ok = m_Hooks.Word(REG_RTCP_TX_STROBE, nullptr, write(&SimIpmxEngine::OnRtcpTxStrobe));
    ok = m_Hooks.Word(REG_RTCP_LENGTH_STROBE, nullptr, write(&SimIpmxEngine::OnRtcpLengthStrobe)) && ok;
    // Unlike the strobes, this register acts on a write of any value, 0 included.
    ok = m_Hooks.Word(REG_HDR_TX_RESET, nullptr, [this](uint64_t, uint32_t) { OnHdrReset(); }) && ok;
    ok = m_Hooks.Word(REG_HDR_TX_STROBE, nullptr, write(&SimIpmxEngine::OnHdrStrobe)) && ok;
    ok = m_Hooks.Word(REG_HDR_RX_DATA, read(&SimIpmxEngine::HdrRxWord), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_CLOCK, read(&SimIpmxEngine::RtcpRxClock), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_VALID, read(&SimIpmxEngine::RtcpRxValid), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_DATA, read(&SimIpmxEngine::RtcpRxWord), nullptr) && ok;
    ok = m_Hooks.Word(REG_VIDEO_TX_CLOCK, read(&SimIpmxEngine::VideoTxClock), nullptr) && ok;
    // A board without the packet engine has no network side: the mailboxes alone.
    m_PacketEngine = board.ModelAs<SimIpPacketEngine>("ippacketengine");
    // The listeners are in place before the thread starts, and only that thread calls Bind, so no
    // datagram can arrive on a channel without its listener.
    if (ok && m_PacketEngine != nullptr)
    {
        m_RtcpReceiver = std::make_unique<SimIpPacketReceiver>();
        for (unsigned channel = 0; channel < CHANNELS; ++channel)
        {
            // The port is ignored: reports for one channel share one record whichever port they
            // came in on, and the latest one wins.
            m_RtcpReceiver->SetListener(channel, [this, channel](unsigned, const uint8_t* data, size_t size)
                                        { OnRtcpArrival(channel, data, size); });
        }
        // Started last, since RtcpRun() uses m_PacketEngine and m_RtcpReceiver without a lock or a
        // null check.
        m_RtcpThread = std::thread(&SimIpmxEngine::RtcpRun, this);
    }
    return ok;
}

// Stores one word of a channel's outgoing block and wakes the sender when the block is complete.
void SimIpmxEngine::OnRtcpTxStrobe(uint32_t value)
{
    // The word is taken on the rising edge of the strobe (0, 1, 0).
    if (value != 1)
    {
        return;
    }
    // The driver must have set channel, index and data before it raises the strobe; their values
    // at this moment are what counts. They are read before m_Mutex is taken, as in the other
    // hooks.
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_TX_CHANNEL);
    const uint32_t index = m_Hooks.Space()->Peek(REG_RTCP_TX_INDEX);
    const uint32_t data = m_Hooks.Space()->Peek(REG_RTCP_TX_DATA);
    // The index is a raw register value and the block grows to reach it, so this bound keeps a
    // block at 256 words or fewer.
    if (index >= MAX_WORDS)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto& words = m_RtcpTx[channel];
    // Skipped words become 0: index 5 written into an empty block gives six words, the first five
    // zero. A block never shrinks, so a shorter one written later leaves the old tail behind it.
    if (words.size() <= index)
    {
        words.resize(index + 1, 0);
    }
    words[index] = data;
    // The driver writes a block from word 0 up: its last word completes it.
    auto length = m_RtcpTxLength.find(channel);
    // With a length of 200 bytes the block has 50 words, and writing index 49 marks it due. The
    // length must already be known here; if it is strobed after the last word, the block waits for
    // the next periodic report.
    if (length != m_RtcpTxLength.end() && length->second != 0 && index + 1 == length->second / 4)
    {
        m_RtcpTxDue.insert(channel);
        m_Wake.notify_all();
    }
}

// Keeps the length in bytes as written. RtcpRun() checks it against the words held, and a new
// length alone does not make the channel due.
void SimIpmxEngine::OnRtcpLengthStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_TX_CHANNEL);
    const uint32_t length = m_Hooks.Space()->Peek(REG_RTCP_LENGTH);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RtcpTxLength[channel] = length;
}

// Closes the packet being written and starts the next. The check for an empty packet means that
// two resets in a row add nothing to the finished ones.
void SimIpmxEngine::OnHdrReset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_HdrTx.empty())
    {
        m_HdrTxPackets.push_back(m_HdrTx);
    }
    m_HdrTx.clear();
}

// Works like the RTCP strobe, but without a channel or a length: a packet counts as finished only
// when the next reset comes.
void SimIpmxEngine::OnHdrStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const uint32_t index = m_Hooks.Space()->Peek(REG_HDR_TX_INDEX);
    const uint32_t data = m_Hooks.Space()->Peek(REG_HDR_TX_DATA);
    if (index >= MAX_WORDS)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_HdrTx.size() <= index)
    {
        m_HdrTx.resize(index + 1, 0);
    }
    m_HdrTx[index] = data;
}

// An unknown channel or an index past the end reads as 0, so a short report looks zero-filled to
// the driver.
uint32_t SimIpmxEngine::RtcpRxWord() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_RX_CHANNEL);
    const uint32_t index = m_Hooks.Space()->Peek(REG_RTCP_RX_INDEX);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    if (it == m_RtcpRx.end() || index >= it->second.words.size())
    {
        return 0;
    }
    return it->second.words[index];
}

// A network report expires by its age, while a block set through SetRtcpRx() keeps the flag it was
// given until something replaces it.
uint32_t SimIpmxEngine::RtcpRxValid() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    if (it == m_RtcpRx.end())
    {
        return 0U;
    }
    const RtcpRx& rx = it->second;
    if (rx.fromNetwork)
    {
        // The limit itself is outside: 1999 ms after arrival still reads 1, 2000 ms reads 0. The
        // steady clock keeps changes of the host's time out of this.
        return std::chrono::steady_clock::now() - rx.arrived < RTCP_RX_VALID ? 1U : 0U;
    }
    return rx.valid ? 1U : 0U;
}

// The last clock stays readable after the report has expired; the driver has to look at the valid
// flag for that.
uint32_t SimIpmxEngine::RtcpRxClock() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    // The engine reports the clock as a quarter, like the video path's four pixels per clock.
    return it != m_RtcpRx.end() ? it->second.videoClock * 4U : 0U;
}

// For 2200 x 1125 at 60 Hz the increments are 4 x 1500 = 6000, which gives 2200 x 1125 x 90000 /
// 6000 = 37125000, a quarter of 148.5 MHz. Summing four frames keeps fractional rates exact: at
// 59.94 Hz a frame is 1501.5 ticks, but four frames are 6006.
uint32_t SimIpmxEngine::VideoTxClock() const
{
    // The totals come from the picture the processing hands the encoder, the frame rate from the
    // time-stamp cadence the encoder set for its format: its four increments add up to
    // 4 x 90000 / rate ticks.
    const SimRegisterSpace& space = *m_Hooks.Space();
    const uint64_t vTotal = space.Peek(REG_PROCESS_TIMING_VERTICAL) >> 16;
    const uint64_t hTotal = space.Peek(REG_PROCESS_TIMING_HORIZONTAL) >> 16;
    uint64_t cycle = 0;
    for (uint64_t frame = 0; frame < 4; ++frame)
    {
        cycle += space.Peek(REG_TIMESTAMP_INCREMENT + 4 * frame);
    }
    // No cadence has been set yet; this also keeps the division below from dividing by zero.
    if (cycle == 0)
    {
        return 0;
    }
    // In fours of pixels, as the driver reads it: h x v x rate / 4 = h x v x 90000 / cycle.
    return static_cast<uint32_t>(hTotal * vTotal * VIDEO_RTP_CLOCK / cycle);
}

uint32_t SimIpmxEngine::HdrRxWord() const
{
    const uint32_t index = m_Hooks.Space()->Peek(REG_HDR_RX_INDEX);
    std::lock_guard<std::mutex> lock(m_Mutex);
    return index < m_HdrRx.size() ? m_HdrRx[index] : 0U;
}

// Returns a copy of the words held, which may run past the current length when an earlier block
// was longer.
std::vector<uint32_t> SimIpmxEngine::GetRtcpTxWords(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpTx.find(channel);
    return it != m_RtcpTx.end() ? it->second : std::vector<uint32_t>{};
}

uint32_t SimIpmxEngine::GetRtcpTxLength(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpTxLength.find(channel);
    return it != m_RtcpTxLength.end() ? it->second : 0U;
}

// Clearing fromNetwork takes the record out of the ageing in RtcpRxValid().
void SimIpmxEngine::SetRtcpRx(unsigned channel, const std::vector<uint32_t>& words, uint32_t videoClock,
                              bool valid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    RtcpRx& rx = m_RtcpRx[channel];
    rx.words = words;
    rx.videoClock = videoClock;
    rx.valid = valid;
    rx.fromNetwork = false;
}

// Each pass gathers the channels to send, copies their blocks under the lock, then sends and
// follows the receive table without it.
void SimIpmxEngine::RtcpRun()
{
    // Already reached on the first pass, so blocks present by then go out without waiting a full
    // period.
    auto nextPeriod = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop)
    {
        // Releases the mutex while it sleeps. It also returns when nothing is due, because the
        // receive table has to be polled.
        m_Wake.wait_for(lock, FOLLOW_PERIOD, [this] { return m_Stop || !m_RtcpTxDue.empty(); });
        if (m_Stop)
        {
            break;
        }
        std::set<unsigned> due = std::move(m_RtcpTxDue);
        // A moved-from set has no guaranteed content, so it is emptied explicitly; leftovers would
        // be sent again.
        m_RtcpTxDue.clear();
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPeriod)
        {
            // Counted from now and not from the missed deadline, so a delayed pass is not followed
            // by a burst. A report sent at once for a fresh block does not move the period.
            nextPeriod = now + RTCP_TX_PERIOD;
            for (const auto& [channel, words] : m_RtcpTx)
            {
                // Because due is a set, a channel that was both just written and periodically due
                // is sent once.
                due.insert(channel);
            }
        }
        std::vector<std::pair<unsigned, std::vector<uint32_t>>> reports;
        for (unsigned channel : due)
        {
            auto words = m_RtcpTx.find(channel);
            auto length = m_RtcpTxLength.find(channel);
            if (words == m_RtcpTx.end() || length == m_RtcpTxLength.end())
            {
                continue;
            }
            const size_t count = length->second / 4;
            // A length of 200 needs 50 words; with only 30 written the channel is skipped until
            // the rest arrive. Blocks below the header size are skipped too.
            if (count >= SR_HEADER_WORDS && words->second.size() >= count)
            {
                reports.emplace_back(
                    channel, std::vector<uint32_t>(words->second.begin(), words->second.begin() + count));
            }
        }
        // Sending and binding run without the mutex, so register accesses and arriving reports do
        // not wait for the network calls.
        lock.unlock();
        for (auto& [channel, words] : reports)
        {
            SendReport(channel, std::move(words));
        }
        FollowReceiveTable();
        lock.lock();
    }
}

// Works on its own copy, so the stamps do not show up in GetRtcpTxWords(). The caller guarantees
// at least SR_HEADER_WORDS words.
void SimIpmxEngine::SendReport(unsigned channel, std::vector<uint32_t> words)
{
    // What the engine adds as the report leaves: the sender's clocks at this moment.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    // The part below one second. It is under 2^30, so shifting it left by 32 bits still fits in 64
    // bits.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count();
    // 32 bits of seconds, then a 32-bit binary fraction: 500000000 ns becomes 0x80000000.
    const uint64_t ntp = ((static_cast<uint64_t>(seconds.count()) + IPMX_NTP_UNIX_OFFSET) << 32) |
                         ((static_cast<uint64_t>(nanos) << 32) / 1000000000ULL);
    words[SR_NTP_WORD] = static_cast<uint32_t>(ntp >> 32);
    words[SR_NTP_WORD + 1] = static_cast<uint32_t>(ntp);
    const bool video = channel == VIDEO_CHANNEL_GROUP_1 || channel == VIDEO_CHANNEL_GROUP_2;
    const uint64_t rate = video ? VIDEO_RTP_CLOCK : AUDIO_RTP_CLOCK;
    // Taken from the same instant as the NTP time, so the pair relates the two clocks. Seconds and
    // remainder are scaled separately because the full nanosecond count times the rate would
    // overflow 64 bits. The result wraps at 32 bits; half a second adds 45000 ticks at 90 kHz.
    words[SR_RTP_WORD] = static_cast<uint32_t>(static_cast<uint64_t>(seconds.count()) * rate +
                                               static_cast<uint64_t>(nanos) * rate / 1000000000ULL);
    std::vector<uint8_t> wire;
    wire.reserve(words.size() * sizeof(uint32_t));
    for (const uint32_t word : words)
    {
        // Shifts of 24, 16, 8 and 0 send 0x80C80031 as 80 C8 00 31, whatever the host's byte
        // order.
        for (int shift = 24; shift >= 0; shift -= 8)
        {
            wire.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    // The same bytes go to each port; a port that fails is logged and the others still get the
    // report.
    for (const unsigned port : m_PacketEngine->SendingPorts(channel))
    {
        if (!m_PacketEngine->SendDatagram(port, channel, wire, SimIpPacketEngine::Flow_e::RTCP))
        {
            IpmxEngineLog().debug("SendReport(): port %u channel %u: not sent", port, channel);
        }
    }
}

void SimIpmxEngine::FollowReceiveTable()
{
    std::vector<SimIpPacketReceiver::Binding_t> bindings =
        m_PacketEngine->RxBindings(SimIpPacketEngine::Flow_e::RTCP);
    // The comparison covers order as well as content. m_Bindings starts empty, so nothing is bound
    // until an entry appears, and a table that becomes empty again is passed on so that its
    // sockets close.
    if (bindings != m_Bindings)
    {
        m_Bindings = std::move(bindings);
        m_RtcpReceiver->Bind(m_Bindings);
    }
}

// Runs on the receiver's thread inside a listener call, so it must not call the receiver. The size
// is tested first, which makes reading the first two bytes valid.
void SimIpmxEngine::OnRtcpArrival(unsigned channel, const uint8_t* data, size_t size)
{
    // A sender report only, in whole words: anything else on the port is not the engine's.
    if (size < SR_HEADER_WORDS * sizeof(uint32_t) || size % sizeof(uint32_t) != 0 ||
        (data[0] >> 6) != RTCP_VERSION || data[1] != RTCP_SENDER_REPORT)
    {
        return;
    }
    std::vector<uint32_t> words(size / sizeof(uint32_t));
    for (size_t i = 0; i < words.size(); ++i)
    {
        uint32_t word = 0;
        // The payload may not be aligned for 32-bit access, hence the copy before the byte order
        // is changed.
        std::memcpy(&word, data + i * sizeof(uint32_t), sizeof(word));
        words[i] = ntohl(word);
    }
    uint32_t clock = 0;
    // Needs words 48 and 49, so at least 50 words or 200 bytes; a shorter report is still stored,
    // with a clock of 0.
    if (words.size() > MEASURED_CLOCK_WORD + 1)
    {
        const uint64_t measured =
            static_cast<uint64_t>(words[MEASURED_CLOCK_WORD]) << 32 | words[MEASURED_CLOCK_WORD + 1];
        // RtcpRxClock() multiplies by 4, and this cap keeps that from wrapping: 0x3FFFFFFF x 4 =
        // 0xFFFFFFFC.
        clock = static_cast<uint32_t>(std::min<uint64_t>(measured, UINT32_MAX / 4));
    }
    // The report is fully decoded by now, so the lock covers only the swap and a reader never sees
    // new words with an old clock.
    std::lock_guard<std::mutex> lock(m_Mutex);
    RtcpRx& rx = m_RtcpRx[channel];
    rx.words = std::move(words);
    rx.videoClock = clock;
    rx.valid = true;
    rx.fromNetwork = true;
    rx.arrived = std::chrono::steady_clock::now();
}

// The packet may be incomplete, and it is empty right after a reset.
std::vector<uint32_t> SimIpmxEngine::GetHdrTxWords() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_HdrTx;
}

// Leaves out the packet still being written, since only a reset moves it here.
std::vector<std::vector<uint32_t>> SimIpmxEngine::GetHdrTxPackets() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_HdrTxPackets;
}

void SimIpmxEngine::SetHdrRx(const std::vector<uint32_t>& words)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HdrRx = words;
}

// A request without "op" matches no branch and goes to the base class, as do unknown operations.
nlohmann::json SimIpmxEngine::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    const uint64_t channel = NumberOr(request, "channel");
    if (op == "rtcp_tx")
    {
        nlohmann::json reply = Ok();
        reply["words"] = GetRtcpTxWords(static_cast<unsigned>(channel));
        reply["length"] = GetRtcpTxLength(static_cast<unsigned>(channel));
        return reply;
    }
    if (op == "set_rtcp_rx")
    {
        const uint64_t clock = NumberOr(request, "clock");
        // A missing "words" gives an empty block, and "valid" is true unless the request says
        // otherwise.
        SetRtcpRx(static_cast<unsigned>(channel), WordsFrom(request.value("words", nlohmann::json::array())),
                  static_cast<uint32_t>(clock), request.value("valid", true));
        return Ok();
    }
    if (op == "hdr_tx")
    {
        nlohmann::json reply = Ok();
        reply["words"] = GetHdrTxWords();
        return reply;
    }
    if (op == "set_hdr_rx")
    {
        SetHdrRx(WordsFrom(request.value("words", nlohmann::json::array())));
        return Ok();
    }
    return SimModel::HandleControl(request);
}
