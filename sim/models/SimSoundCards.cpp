/*
 * Simulates sound cards described in JSON: mixer controls are values in memory, PCMs are files on
 * the host. Attach builds m_cards and then offers the model to the board; callers name a card by
 * its number, which Renumber assigns and CardOfNumber turns into an index into m_cards. OpenMixer
 * and OpenPcm return handles that keep this index and a reference to the model, so the model must
 * outlive them. A write through SetValue queues an event for each subscription of that card, which
 * WaitEvent and ReadEvent deliver. m_mutex guards values, removed flags, numbers and
 * subscriptions; the rest of a card is fixed after Attach and read without it.
 */
#include "sim/models/SimSoundCards.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/models/SimUsbDeviceControllers.h"

namespace
{
const auto s_soundCardsRegistration = RegisterSimModel<SimSoundCards>("soundcards");

// The kernel's SNDRV_CTL_EVENT_MASK_VALUE.
constexpr unsigned kEventValue = 1;
// How long a capture PCM with nothing left idles in a wait, at most: the caller's time-out would
// stall every stop of its thread by that much.
constexpr int kIdleWaitMs = 10;

log4cpp::Category& SoundCardsLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimSoundCards");
}

unsigned SampleBytes(HW::PcmFormat_e format)
{
    switch (format)
    {
        case HW::PcmFormat_e::S8:
            return 1;
        case HW::PcmFormat_e::S16_LE:
            return 2;
        // A 24-bit sample takes a whole 32-bit word in this format, so a stereo frame is 8 bytes,
        // not 6.
        case HW::PcmFormat_e::S24_LE:
        case HW::PcmFormat_e::S32_LE:
        default:
            return 4;
    }
}

// A mixer handle that forwards each call to the model with the card index fixed at opening, so
// later renumbering does not move it to another card. The model stores the address of
// m_subscription, which is why the handle cannot be copied.
class SimSoundMixer : public HW::ISoundMixer
{
public:
    SimSoundMixer(SimSoundCards& cards, unsigned card) : m_cards(cards), m_card(card)
    {
        m_subscription.card = card;
    }
    // The model keeps a bare pointer to the subscription; left in its list, the next SetValue on
    // this card would push into a destroyed queue.
    ~SimSoundMixer() override { m_cards.Subscribe(&m_subscription, false); }
    SimSoundMixer(const SimSoundMixer&) = delete;
    SimSoundMixer& operator=(const SimSoundMixer&) = delete;

    std::string Name() const override { return m_cards.MixerName(m_card); }
    unsigned ControlCount() const override { return m_cards.ControlCount(m_card); }
    std::string ControlName(unsigned control) const override { return m_cards.ControlName(m_card, control); }
    int GetPercent(unsigned control, unsigned valueIndex) const override
    {
        long value = 0;
        const int rc = m_cards.GetValue(m_card, control, valueIndex, value, true);
        // Errors are negative and percentages are not, so one int carries both.
        return rc < 0 ? rc : static_cast<int>(value);
    }
    int GetValue(unsigned control, unsigned valueIndex, long& value) const override
    {
        return m_cards.GetValue(m_card, control, valueIndex, value, false);
    }
    int SetPercent(unsigned control, unsigned valueIndex, int percent) override
    {
        return m_cards.SetValue(m_card, control, valueIndex, percent, true);
    }
    int SetValue(unsigned control, unsigned valueIndex, long value) override
    {
        return m_cards.SetValue(m_card, control, valueIndex, value, false);
    }
    int SubscribeEvents(bool subscribe) override
    {
        m_cards.Subscribe(&m_subscription, subscribe);
        return 0;
    }
    int WaitEvent(int timeoutMs) override { return m_cards.WaitEvent(m_subscription, timeoutMs); }
    int ReadEvent(HW::SoundMixerEvent& event) override { return m_cards.ReadEvent(m_subscription, event); }

private:
    SimSoundCards& m_cards;
    const unsigned m_card;
    SimSoundCards::Subscription m_subscription;  // its queue guarded by the model's mutex
};

// A PCM over a file: capture reads the frames loaded at open, playback appends to the file.
class SimSoundPcm : public HW::ISoundPcm
{
public:
    // Sizes follow from the configuration: 2 channels of S16_LE give 4 bytes a frame, and 4
    // periods of 1024 give a buffer of 4096 frames.
    SimSoundPcm(SimSoundCards& cards, unsigned card, bool capture, const std::string& hostPath,
                const HW::PcmConfig& config)
        : m_cards(cards),
          m_card(card),
          m_capture(capture),
          m_frameBytes(config.channels * SampleBytes(config.format)),
          m_bufferSize(config.periodSize * config.periodCount)
    {
        if (capture)
        {
            // The whole file is read now, so later changes to it are not heard. One that cannot be
            // opened leaves m_frames empty, and the PCM behaves like a capture that has run out.
            std::ifstream in(hostPath, std::ios::binary);
            m_frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        else
        {
            // Each opening starts the file afresh. A failed open is not reported here; it leaves
            // the stream in a failed state, which WriteFrames returns as -EIO.
            m_out.open(hostPath, std::ios::binary | std::ios::trunc);
        }
    }

    unsigned BufferSize() const override { return m_bufferSize; }
    unsigned FrameBytes() const override { return m_frameBytes; }
    int Prepare() override { return !m_cards.Present(m_card) ? -ENODEV : 0; }

    int Wait(int timeoutMs) override
    {
        if (!m_cards.Present(m_card))
            return -ENODEV;
        // Playback has no buffer that could fill, so it is ready at once; capture is ready while
        // at least one whole frame is left.
        if (!m_capture || Left() > 0)
            return 1;
        // A time-out of 500 sleeps 10 ms, one of 5 sleeps 5 ms, and a negative one does not sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(timeoutMs, 0, kIdleWaitMs)));
        return 0;
    }

    int ReadFrames(void* data, unsigned frames) override
    {
        if (!m_cards.Present(m_card))
            return -ENODEV;
        if (!m_capture)
            return -EBADFD;
        // Near the end of the file the read comes up short, and after it the count is 0, which is
        // not an error.
        const unsigned count = std::min<size_t>(frames, Left());
        std::copy_n(m_frames.data() + m_read, size_t{count} * m_frameBytes, static_cast<char*>(data));
        m_read += size_t{count} * m_frameBytes;
        return static_cast<int>(count);
    }

    int WriteFrames(const void* data, unsigned frames) override
    {
        if (!m_cards.Present(m_card))
            return -ENODEV;
        if (m_capture)
            return -EBADFD;
        m_out.write(static_cast<const char*>(data),
                    static_cast<std::streamsize>(size_t{frames} * m_frameBytes));
        // Flushing each write lets the file be read while the PCM is still open, and brings a
        // write error out in this call's result.
        m_out.flush();
        return m_out ? static_cast<int>(frames) : -EIO;
    }

private:
    // Whole frames only: 10 bytes left at 4 bytes a frame count as 2, and the last 2 bytes are
    // never handed out. The zero test keeps a frame size of 0 from dividing by zero.
    size_t Left() const { return m_frameBytes == 0 ? 0 : (m_frames.size() - m_read) / m_frameBytes; }

    SimSoundCards& m_cards;
    const unsigned m_card;
    const bool m_capture;
    const unsigned m_frameBytes;
    const unsigned m_bufferSize;
    std::vector<char> m_frames;  // capture: the file's bytes
    size_t m_read = 0;           // capture: bytes handed out
    std::ofstream m_out;         // playback
};
}  // namespace

SimSoundCards::SimSoundCards(std::string name) : SimModel(std::move(name)) {}

SimSoundCards::~SimSoundCards() = default;

// Fills card from one entry of the list and stops with a log line at the first fault. The card may
// then be half filled, so the caller must drop it, as Attach does.
bool SimSoundCards::ReadCard(SimBoard& board, const nlohmann::json& entry, Card& card)
{
    if (!entry.is_object())
    {
        SoundCardsLog().error("Attach: %s: card %s must be an object", Name().c_str(), entry.dump().c_str());
        return false;
    }
    card.mixer = TextOr(entry, "mixer");
    card.id = TextOr(entry, "id");
    const std::string usb = TextOr(entry, "usb");
    if (!usb.empty())
    {
        // Nine characters with the colon at index 4: "1234:abcd" splits into vendor "1234" and
        // product "abcd", which Present later parses as base 16.
        if (usb.size() != 9 || usb[4] != ':')
        {
            SoundCardsLog().error("Attach: %s: \"usb\" %s is not \"vvvv:pppp\"", Name().c_str(), usb.c_str());
            return false;
        }
        card.usbVendor = usb.substr(0, 4);
        card.usbProduct = usb.substr(5);
        if (usb.find_first_not_of("0123456789abcdef:") != std::string::npos)
        {
            SoundCardsLog().error("Attach: %s: \"usb\" %s is not lower-case hexadecimal", Name().c_str(),
                                  usb.c_str());
            return false;
        }
    }
    card.present = TextOr(entry, "present");
    // An empty "present" means the card is there until it is removed. "usb" needs the ids, because
    // Present counts the devices on the bus by them.
    if (!card.present.empty() && card.present != "uac1" && (card.present != "usb" || usb.empty()))
    {
        SoundCardsLog().error("Attach: %s: \"present\" %s is not \"uac1\", or \"usb\" with \"usb\" ids",
                              Name().c_str(), card.present.c_str());
        return false;
    }
    const auto controls = entry.find("controls");
    // A missing list, or one that is not an array, counts as empty, so a card may have no
    // controls.
    for (const auto& c :
         controls != entry.end() && controls->is_array() ? *controls : nlohmann::json::array())
    {
        Control control;
        control.name = TextOr(c, "name");
        control.boolean = TextOr(c, "type", "integer") == "boolean";
        if (control.name.empty() || (c.contains("type") && !control.boolean && c["type"] != "integer"))
        {
            SoundCardsLog().error(
                "Attach: %s: control %s needs a \"name\" and an \"integer\" or \"boolean\" type",
                Name().c_str(), c.dump().c_str());
            return false;
        }
        control.min = control.boolean ? 0 : static_cast<long>(NumberOr(c, "min", 0));
        control.max = control.boolean ? 1 : static_cast<long>(NumberOr(c, "max", 100));
        // Each value starts at the minimum, and a "count" of 0 still gives one value.
        control.values.assign(std::max<uint64_t>(1, NumberOr(c, "count", 1)), control.min);
        card.controls.push_back(control);
    }
    const auto pcms = entry.find("pcms");
    for (const auto& p : pcms != entry.end() && pcms->is_array() ? *pcms : nlohmann::json::array())
    {
        Pcm pcm;
        // An entry with both keys is taken as capture, and its "playback" is ignored.
        pcm.capture = p.is_object() && p.contains("capture");
        const char* key = pcm.capture ? "capture" : "playback";
        // 10 lies outside the allowed 0..9, so an entry that is not an object is refused below
        // without being searched for a number.
        const uint64_t device = p.is_object() ? NumberOr(p, "device", 0) : 10;
        if (!p.is_object() || !p.contains(key) || !p[key].is_string() || device > 9)
        {
            SoundCardsLog().error(
                "Attach: %s: PCM %s needs a \"device\" 0..9 and a \"capture\" or \"playback\" file",
                Name().c_str(), p.dump().c_str());
            return false;
        }
        pcm.device = static_cast<unsigned>(device);
        pcm.hostPath = board.HostPath(p[key].get<std::string>());
        card.pcms.push_back(pcm);
    }
    return true;
}

bool SimSoundCards::Attach(SimBoard& board, const nlohmann::json& config)
{
    // Present needs the board later to ask the USB models whether a card is there.
    m_board = &board;
    const auto cards = config.find("cards");
    if (cards != config.end() && !cards->is_array())
    {
        SoundCardsLog().error("Attach: %s: \"cards\" must be a list", Name().c_str());
        return false;
    }
    for (const auto& entry : cards != config.end() ? *cards : nlohmann::json::array())
    {
        Card card;
        if (!ReadCard(board, entry, card))
            return false;
        m_cards.push_back(card);
    }
    // Offered last, when m_cards is complete: from here on other threads may read its size and
    // names without the lock, so the vector must not grow any more.
    if (!board.ServeSoundCards(*this))
    {
        SoundCardsLog().error("Attach: %s: the board already has sound cards", Name().c_str());
        return false;
    }
    return true;
}

// Brings the numbers in line with the cards present now. A card keeps its number while it stays
// present, and a new one gets the lowest free number. With cards 0 and 2 present they get 0 and 1;
// when card 1 appears it gets 2, and the others keep theirs.
void SimSoundCards::Renumber()
{
    // Presence is asked without the model's lock (see Present); a change between the two steps
    // is taken up by the next call.
    std::vector<bool> present(m_cards.size());
    for (size_t n = 0; n < m_cards.size(); ++n)
        present[n] = Present(static_cast<unsigned>(n));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_numbers.resize(m_cards.size(), kNoNumber);
    // All numbers of absent cards are released before any is given out, so that a card early in
    // the list can take one freed by a later card in the same call.
    for (size_t n = 0; n < m_cards.size(); ++n)
    {
        if (!present[n])
            m_numbers[n] = kNoNumber;
    }
    for (size_t n = 0; n < m_cards.size(); ++n)
    {
        if (!present[n] || m_numbers[n] != kNoNumber)
            continue;
        int lowest = 0;
        while (std::find(m_numbers.begin(), m_numbers.end(), lowest) != m_numbers.end())
            ++lowest;
        m_numbers[n] = lowest;
    }
}

// Renumber runs first and takes the lock itself, so it must be called before the lock here: the
// mutex is not recursive.
int SimSoundCards::CardOfNumber(unsigned number)
{
    Renumber();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_numbers.begin(), m_numbers.end(), static_cast<int>(number));
    return it == m_numbers.end() ? kNoNumber : static_cast<int>(it - m_numbers.begin());
}

std::unique_ptr<HW::ISoundMixer> SimSoundCards::OpenMixer(unsigned number)
{
    const int card = CardOfNumber(number);
    if (card == kNoNumber)
        return nullptr;
    return std::make_unique<SimSoundMixer>(*this, static_cast<unsigned>(card));
}

std::unique_ptr<HW::ISoundPcm> SimSoundCards::OpenPcm(unsigned number, unsigned device, bool capture,
                                                      const HW::PcmConfig& config)
{
    const int card = CardOfNumber(number);
    if (card == kNoNumber)
        return nullptr;
    // The first PCM with this device and direction wins. Playback and capture may share a device
    // number, since the direction is compared too.
    for (const auto& pcm : m_cards[static_cast<unsigned>(card)].pcms)
    {
        if (pcm.device == device && pcm.capture == capture)
            return std::make_unique<SimSoundPcm>(*this, static_cast<unsigned>(card), capture, pcm.hostPath, config);
    }
    return nullptr;
}

// Lists the cards present now in the order of their numbers, not of the configuration: each gives
// a card entry, a control entry and one entry for each PCM. The old content of devices is dropped.
int SimSoundCards::EnumerateSoundDevices(std::vector<HW::SoundDevice>& devices)
{
    devices.clear();
    Renumber();
    std::vector<std::pair<int, size_t>> listed;  // number, card
    {
        // The lock covers only the copying of the numbers; the names are built from the copy.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t n = 0; n < m_cards.size(); ++n)
        {
            if (m_numbers[n] != kNoNumber)
                listed.emplace_back(m_numbers[n], n);
        }
    }
    std::sort(listed.begin(), listed.end());
    for (const auto& [cardNumber, n] : listed)
    {
        const Card& card = m_cards[n];  // what is read here is fixed after Attach
        const std::string number = std::to_string(cardNumber);
        devices.push_back({"card" + number, number, "", card.id, card.usbVendor, card.usbProduct});
        devices.push_back(
            {"controlC" + number, number, "/dev/snd/controlC" + number, "", card.usbVendor, card.usbProduct});
        for (const auto& pcm : card.pcms)
        {
            // Device 0 of card number 1 becomes "pcmC1D0c" for capture and "pcmC1D0p" for
            // playback.
            const std::string name =
                "pcmC" + number + "D" + std::to_string(pcm.device) + (pcm.capture ? "c" : "p");
            devices.push_back({name, "", "/dev/snd/" + name, "", card.usbVendor, card.usbProduct});
        }
    }
    return 0;
}

std::string SimSoundCards::MixerName(unsigned card) const
{
    return card < m_cards.size() ? m_cards[card].mixer : "";
}

unsigned SimSoundCards::ControlCount(unsigned card) const
{
    return card < m_cards.size() ? static_cast<unsigned>(m_cards[card].controls.size()) : 0;
}

// An index out of range gives an empty name, just as MixerName gives an empty string and
// ControlCount 0, so callers need no check of their own.
std::string SimSoundCards::ControlName(unsigned card, unsigned control) const
{
    return card < m_cards.size() && control < m_cards[card].controls.size()
               ? m_cards[card].controls[control].name
               : "";
}

int SimSoundCards::GetValue(unsigned card, unsigned control, unsigned valueIndex, long& value,
                            bool percent) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (card >= m_cards.size() || control >= m_cards[card].controls.size())
        return -EINVAL;
    const Control& c = m_cards[card].controls[control];
    // Booleans have no percentage; asking for one is an error, not 0 or 100.
    if (valueIndex >= c.values.size() || (percent && c.boolean))
        return -EINVAL;
    value = c.values[valueIndex];
    // Integer division rounds down: 20 in a range of 0..31 reads as 64 percent. A range of a
    // single value reads as 0, which also avoids dividing by zero.
    if (percent)
        value = c.max > c.min ? (value - c.min) * 100 / (c.max - c.min) : 0;
    return 0;
}

// Stores one value and tells each subscriber of the card, the writer's own handle included if it
// subscribed. Values out of range are clamped, not refused: 120 on a control of 0..100 stores 100
// and returns 0.
int SimSoundCards::SetValue(unsigned card, unsigned control, unsigned valueIndex, long value, bool percent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (card >= m_cards.size() || control >= m_cards[card].controls.size())
        return -EINVAL;
    Control& c = m_cards[card].controls[control];
    if (valueIndex >= c.values.size() || (percent && c.boolean))
        return -EINVAL;
    // This rounds down as well, so a percentage may not read back unchanged: 64 percent of 0..31
    // stores 19, which GetValue reports as 61.
    if (percent)
        value = c.min + (c.max - c.min) * std::clamp(value, 0L, 100L) / 100;
    c.values[valueIndex] = std::clamp(value, c.min, c.max);
    // An event is queued even if the value did not change. It names the control but not the value
    // index, so the receiver has to read the values again.
    for (Subscription* subscription : m_subscriptions)
    {
        if (subscription->card == card)
            subscription->events.push_back({kEventValue, control});
    }
    // All subscriptions share one condition variable, so every waiter is woken and looks at its
    // own queue.
    m_changed.notify_all();
    return 0;
}

// Subscribing twice, or unsubscribing when not subscribed, changes nothing. Events already queued
// stay readable after unsubscribing.
void SimSoundCards::Subscribe(Subscription* subscription, bool subscribe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_subscriptions.begin(), m_subscriptions.end(), subscription);
    if (subscribe && it == m_subscriptions.end())
        m_subscriptions.push_back(subscription);
    else if (!subscribe && it != m_subscriptions.end())
        m_subscriptions.erase(it);
}

// Returns 1 once an event is queued and 0 on time-out, without taking the event out. One queued
// before the call ends the wait at once, and a negative time-out is treated as 0.
int SimSoundCards::WaitEvent(Subscription& subscription, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [&] { return !subscription.events.empty(); })
               ? 1
               : 0;
}

// Never blocks; with an empty queue it returns 0 and leaves event as it was.
int SimSoundCards::ReadEvent(Subscription& subscription, HW::SoundMixerEvent& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (subscription.events.empty())
        return 0;
    event = subscription.events.front();
    subscription.events.pop_front();
    return 1;
}

// Must be called without m_mutex held, since it takes the lock for the removed flag. Removal is
// final: it overrides the USB state, and nothing here clears the flag.
bool SimSoundCards::Present(unsigned card) const
{
    if (card >= m_cards.size())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cards[card].removed)
            return false;
    }
    // Asked without the model's lock: the other models take their own.
    const Card& c = m_cards[card];
    if (c.present == "usb")
    {
        HW::IUsbHostBus* bus = m_board->UsbHostBus();
        return bus != nullptr &&
               bus->CountAudioDevices(static_cast<uint16_t>(std::stoul(c.usbVendor, nullptr, 16)),
                                      static_cast<uint16_t>(std::stoul(c.usbProduct, nullptr, 16))) > 0;
    }
    if (c.present == "uac1")
    {
        // The cast gives null both when the board has no controllers and when they are of another
        // class; the card then counts as absent.
        const auto* controllers = dynamic_cast<SimUsbDeviceControllers*>(m_board->UsbDeviceControllers());
        return controllers != nullptr && controllers->HasBoundFunction("uac1");
    }
    return true;
}

// Returns a copy taken under the lock, for the first control of that name; an unknown card or name
// gives an empty list.
std::vector<long> SimSoundCards::Values(unsigned card, const std::string& control) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (card < m_cards.size())
    {
        for (const auto& c : m_cards[card].controls)
        {
            if (c.name == control)
                return c.values;
        }
    }
    return {};
}

nlohmann::json SimSoundCards::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    // This is the position in the "cards" list, not the number that callers of OpenMixer use, and
    // it is 0 if left out.
    const unsigned card = static_cast<unsigned>(NumberOr(request, "card", 0));
    if (op == "sound.set")
    {
        const std::string name = request.value("control", std::string());
        // No lock is held in this branch, because SetValue takes it. If two controls share a name,
        // the first one is set.
        for (unsigned control = 0; control < ControlCount(card); ++control)
        {
            if (ControlName(card, control) == name)
            {
                // A missing or non-integer value counts as 0, which SetValue then clamps into the
                // control's range.
                const long value = request.contains("value") && request["value"].is_number_integer()
                                       ? request["value"].get<long>()
                                       : 0;
                if (SetValue(card, control, static_cast<unsigned>(NumberOr(request, "index", 0)), value,
                             false) < 0)
                    return Error("no such value of " + name);
                return Ok();
            }
        }
        return Error("no control " + name + " on card " + std::to_string(card));
    }
    if (op == "sound.remove")
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (card >= m_cards.size())
            return Error("no card " + std::to_string(card));
        // Open PCMs return -ENODEV from now on, and the next Renumber frees the card's number. The
        // entry itself stays, so the indexes held by other handles remain right.
        m_cards[card].removed = true;
        return Ok();
    }
    if (op != "sound.state")
        return SimModel::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::json reply = Ok();
    reply["cards"] = nlohmann::json::array();
    // Removed and absent cards are listed too, so a position in the reply is the "card" index for
    // the other requests.
    for (const auto& c : m_cards)
    {
        nlohmann::json controls = nlohmann::json::array();
        for (const auto& control : c.controls)
            controls.push_back({{"name", control.name}, {"values", control.values}});
        reply["cards"].push_back({{"controls", controls}});
    }
    return reply;
}
