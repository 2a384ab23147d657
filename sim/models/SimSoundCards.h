#pragma once
// The simulated board's sound cards (HW::ISoundCards): each card's mixer with named controls
// whose values tests and qvlsim read back and change, its PCMs over files, and its udev entries.
//
// Description entry:
//   { "name": "sound", "type": "soundcards",
//     "cards": [ { "mixer": "USB Audio", "id": "Headset", "usb": "0d8c:000c",
//                  "controls": [ { "name": "Capture Volume", "type": "integer", "min": 0,
//                                  "max": 127, "count": 2 },
//                                { "name": "Playback Switch", "type": "boolean" } ],
//                  "pcms": [ { "device": 0, "capture": "/var/sound/mic.raw" },
//                            { "device": 0, "playback": "/var/sound/speaker.raw" } ] } ] }
// Cards are numbered as the kernel numbers them: a card takes the lowest number free when it
// comes (cards that come together in description order) and keeps it until it goes: a card absent
// from the description's start leaves no gap. The hardware calls
// (OpenMixer, OpenPcm, the udev list) take these numbers; the control ops and the accessors below
// name a card by its place in the description, from 0. A control's type is "integer" (default) or
// "boolean" (range 0..1), "count" (default 1) is its number of values, every value starts at min.
// "mixer" is the mixer's name, "id" the card's udev "id" attribute, "usb" the ids of the USB
// device the card hangs below (none when missing). "present" says when the card exists, as the
// kernel makes and removes it: "usb" while an audio device with the card's "usb" ids is on the
// board's USB bus, "uac1" while a gadget with a UAC1 function is bound; always when missing. A capture PCM
// reads the frames of its file (a unit path) from the start each time it opens, and has nothing more once
// they are read; a playback PCM writes its frames to its file, emptied when it opens. A PCM opens with any
// configuration; its ring holds periodSize x periodCount frames.
//
// udev lists, per card in order: "card<N>" (attribute "id"), "controlC<N>", then "pcmC<N>D<D>c"
// or "p" per PCM, each with DEVNAME "/dev/snd/<name>" (but the card) and the USB ids above it.
//
// A value set through any mixer, or by the host ("sound.set"), is reported as a change to every
// mixer of that card subscribed to events. A card taken away ("sound.remove") keeps its open PCMs,
// which then report the device gone, and opens nothing more; so does a card whose "present"
// condition ends.
//
// Control ops:
//   {"op": "sound.state"} -> {"cards": [{"controls": [{"name", "values": [..]}]}]}
//   {"op": "sound.set", "card": N, "control": NAME, "index": I, "value": V}
//   {"op": "sound.remove", "card": N}
//
// Thread rules: every call may come from any thread; one mutex guards the values, the
// subscriptions and the removals. A mixer or PCM handed out refers to the model, which lives as
// long as the board.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"

class SimSoundCards : public SimModel, public HW::ISoundCards
{
public:
    // A mixer's queue of changes, while it is subscribed.
    struct Subscription
    {
        unsigned card = 0;
        std::deque<HW::SoundMixerEvent> events;
    };

    explicit SimSoundCards(std::string name);
    ~SimSoundCards() override;

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // HW::ISoundCards
    std::unique_ptr<HW::ISoundMixer> OpenMixer(unsigned number) override;
    std::unique_ptr<HW::ISoundPcm> OpenPcm(unsigned number, unsigned device, bool capture,
                                           const HW::PcmConfig& config) override;
    int EnumerateSoundDevices(std::vector<HW::SoundDevice>& devices) override;

    // The values of a card's control by name; empty when there is no such control.
    std::vector<long> Values(unsigned card, const std::string& control) const;

    // For the mixers and PCMs: the same calls as HW::ISoundMixer, on one card.
    std::string MixerName(unsigned card) const;
    unsigned ControlCount(unsigned card) const;
    std::string ControlName(unsigned card, unsigned control) const;
    int GetValue(unsigned card, unsigned control, unsigned valueIndex, long& value, bool percent) const;
    int SetValue(unsigned card, unsigned control, unsigned valueIndex, long value, bool percent);
    void Subscribe(Subscription* subscription, bool subscribe);
    int WaitEvent(Subscription& subscription, int timeoutMs);
    int ReadEvent(Subscription& subscription, HW::SoundMixerEvent& event);
    // The card exists now: not removed, and its "present" condition holds.
    bool Present(unsigned card) const;

private:
    struct Control
    {
        std::string name;
        bool boolean = false;
        long min = 0;
        long max = 100;
        std::vector<long> values;
    };
    struct Pcm
    {
        unsigned device = 0;
        bool capture = false;
        std::string hostPath;
    };
    struct Card
    {
        std::string mixer;
        std::string id;
        std::string usbVendor;
        std::string usbProduct;
        std::vector<Control> controls;
        std::vector<Pcm> pcms;
        std::string present;  // "", "usb" or "uac1"; fixed after Attach
        bool removed = false;
    };
    bool ReadCard(SimBoard& board, const nlohmann::json& entry, Card& card);
    // Numbers the cards there are now as the kernel does: a card keeps its number while it
    // exists, one that comes takes the lowest free number, one that goes frees its own.
    void Renumber();
    // The card (its place in the description) that has `number` now; kNoNumber when none has.
    int CardOfNumber(unsigned number);

    static constexpr int kNoNumber = -1;

    // The set of cards and their PCMs is fixed after Attach.
    mutable std::mutex m_mutex;         // guards values, removals and m_subscriptions
    std::condition_variable m_changed;  // a change queued for a subscription
    std::vector<Card> m_cards;
    std::vector<Subscription*> m_subscriptions;
    std::vector<int> m_numbers;  // per card, its number or kNoNumber; guarded by m_mutex
    SimBoard* m_board = nullptr;  // set by Attach; outlives the model
};
