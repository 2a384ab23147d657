#pragma once
// The simulated board's sound cards (HW::ISoundCards): each card's mixer with named controls
// whose values tests and qvlsim read back.
//
// Description entry:
//   { "name": "sound", "type": "soundcards",
//     "cards": [ { "controls": [ { "name": "Capture Volume", "type": "integer", "min": 0,
//                                  "max": 127, "count": 2 },
//                                { "name": "Playback Switch", "type": "boolean" } ] } ] }
// Cards are numbered in description order from 0; a control's type is "integer" (default) or
// "boolean" (range 0..1), "count" (default 1) is its number of values, every value starts at min.
//
// Control op:
//   {"op": "sound.state"} -> {"cards": [{"controls": [{"name", "values": [..]}]}]}
//
// Thread rules: every call may come from any thread; one mutex guards the values. A mixer
// handed out refers to the model, which lives as long as the board.

#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"

class SimSoundCards : public SimModel, public HW::ISoundCards
{
public:
    explicit SimSoundCards(std::string name);
    ~SimSoundCards() override;

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // HW::ISoundCards
    std::unique_ptr<HW::ISoundMixer> OpenMixer(unsigned card) override;

    // The values of a card's control by name; empty when there is no such control.
    std::vector<long> Values(unsigned card, const std::string& control) const;

    // For the mixers: the same calls as HW::ISoundMixer, on one card.
    unsigned ControlCount(unsigned card) const;
    std::string ControlName(unsigned card, unsigned control) const;
    int SetValue(unsigned card, unsigned control, unsigned valueIndex, long value, bool percent);

private:
    struct Control
    {
        std::string name;
        bool boolean = false;
        long min = 0;
        long max = 100;
        std::vector<long> values;
    };
    using Card = std::vector<Control>;

    mutable std::mutex m_mutex;  // guards m_cards' values; the set of cards is fixed after Attach
    std::vector<Card> m_cards;
};
