#include "sim/models/SimSoundCards.h"

#include <algorithm>
#include <cerrno>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"

namespace
{
const auto s_registration = RegisterSimModel<SimSoundCards>("soundcards");

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.sim.SimSoundCards");
}

class SimSoundMixer : public HW::ISoundMixer
{
public:
    SimSoundMixer(SimSoundCards& cards, unsigned card) : m_cards(cards), m_card(card) {}

    unsigned ControlCount() const override { return m_cards.ControlCount(m_card); }
    std::string ControlName(unsigned control) const override { return m_cards.ControlName(m_card, control); }
    int SetPercent(unsigned control, unsigned valueIndex, int percent) override
    {
        return m_cards.SetValue(m_card, control, valueIndex, percent, true);
    }
    int SetValue(unsigned control, unsigned valueIndex, long value) override
    {
        return m_cards.SetValue(m_card, control, valueIndex, value, false);
    }

private:
    SimSoundCards& m_cards;
    const unsigned m_card;
};
}  // namespace

SimSoundCards::SimSoundCards(std::string name) : SimModel(std::move(name)) {}

SimSoundCards::~SimSoundCards() = default;

bool SimSoundCards::Attach(SimBoard& board, const nlohmann::json& config)
{
    const auto cards = config.find("cards");
    if (cards != config.end() && !cards->is_array())
    {
        Log().error("Attach: %s: \"cards\" must be a list", Name().c_str());
        return false;
    }
    for (const auto& entry : cards != config.end() ? *cards : nlohmann::json::array())
    {
        Card card;
        const auto controls = entry.is_object() ? entry.find("controls") : entry.end();
        for (const auto& c :
             controls != entry.end() && controls->is_array() ? *controls : nlohmann::json::array())
        {
            Control control;
            control.name = c.is_object() ? c.value("name", std::string()) : "";
            control.boolean = c.is_object() && c.value("type", std::string("integer")) == "boolean";
            if (control.name.empty() || (c.contains("type") && !control.boolean && c["type"] != "integer"))
            {
                Log().error("Attach: %s: control %s needs a \"name\" and an \"integer\" or \"boolean\" type",
                            Name().c_str(), c.dump().c_str());
                return false;
            }
            control.min = control.boolean ? 0 : static_cast<long>(NumberOr(c, "min", 0));
            control.max = control.boolean ? 1 : static_cast<long>(NumberOr(c, "max", 100));
            control.values.assign(std::max<uint64_t>(1, NumberOr(c, "count", 1)), control.min);
            card.push_back(control);
        }
        m_cards.push_back(card);
    }
    if (!board.ServeSoundCards(*this))
    {
        Log().error("Attach: %s: the board already has sound cards", Name().c_str());
        return false;
    }
    return true;
}

std::unique_ptr<HW::ISoundMixer> SimSoundCards::OpenMixer(unsigned card)
{
    if (card >= m_cards.size())
        return nullptr;
    return std::make_unique<SimSoundMixer>(*this, card);
}

unsigned SimSoundCards::ControlCount(unsigned card) const
{
    return card < m_cards.size() ? static_cast<unsigned>(m_cards[card].size()) : 0;
}

std::string SimSoundCards::ControlName(unsigned card, unsigned control) const
{
    return card < m_cards.size() && control < m_cards[card].size() ? m_cards[card][control].name : "";
}

int SimSoundCards::SetValue(unsigned card, unsigned control, unsigned valueIndex, long value, bool percent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (card >= m_cards.size() || control >= m_cards[card].size())
        return -EINVAL;
    Control& c = m_cards[card][control];
    if (valueIndex >= c.values.size() || (percent && c.boolean))
        return -EINVAL;
    if (percent)
        value = c.min + (c.max - c.min) * std::clamp(value, 0L, 100L) / 100;
    c.values[valueIndex] = std::clamp(value, c.min, c.max);
    return 0;
}

std::vector<long> SimSoundCards::Values(unsigned card, const std::string& control) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (card < m_cards.size())
    {
        for (const auto& c : m_cards[card])
        {
            if (c.name == control)
                return c.values;
        }
    }
    return {};
}

nlohmann::json SimSoundCards::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) != "sound.state")
        return SimModel::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::json reply = Ok();
    reply["cards"] = nlohmann::json::array();
    for (const auto& card : m_cards)
    {
        nlohmann::json controls = nlohmann::json::array();
        for (const auto& c : card)
            controls.push_back({{"name", c.name}, {"values", c.values}});
        reply["cards"].push_back({{"controls", controls}});
    }
    return reply;
}
