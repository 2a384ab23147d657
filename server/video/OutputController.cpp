/*
 * Derives the format the unit sends out and publishes it in the data engine, and owns the output
 * objects. Notices of source, decoder and test mode variables come in through HandleEvent, which
 * only records that something changed and posts CommitConfig on the schedule. The commit runs
 * UpdateVars, which reads the variables afresh, chooses between test pattern, HDMI or USB-C input
 * and IP stream, fills gaps from the active input's published values, writes the result and fires
 * the configuration subscribers. The last derived values, the active source and the change flag
 * are shared between the two sides under m_Mutex.
 */
#include "video/OutputController.h"

#include <log4cpp/Category.hh>

#include <array>
#include <utility>

#include "audio/DanteAudioOutput.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/NoticeValue.h"
#include "transport/IpmxOutput.h"
#include "transport/NdiOutput.h"
#include "video/HdmiOutput.h"
#include "video/MockOutput.h"
#include "xp/CSchedule.h"

namespace
{

const char* const OUTPUT_UNIT_WIDE = ".0";
const char* const OTHER = ".1";  // the HDMI input, the decoder, the video wall, the test mode

}  // namespace

OutputController::OutputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                                   MipiControlHal& mipi, Lt9611uxcControlHal& transmitterChip,
                                   Lt86121exControlHal& outputChip, DanteAudioHal& danteAudio)
    : CSF::IManagedEventSink("OutputController"),
      m_Log(log4cpp::Category::getInstance("qvl.OutputController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Mipi(mipi)
{
    m_Log.debug("OutputController()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Output", OUTPUT_UNIT_WIDE, this));
    // Must come before UpdateVars and the subscriptions below, since both depend on the mode: only
    // a receiver looks at the decoder's test mode.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    // Publishes a first set of values before any notice is subscribed. Nobody can have subscribed
    // to the configuration variables yet, so the fire at the end of this run reaches no one.
    UpdateVars();
    BuildOutputs(server, schedule, ipFpga, transmitterChip, outputChip, danteAudio);

    // Kept as a member so that the destructor can unsubscribe exactly the same pairs of name and
    // pattern. A variable added here also needs a branch in HandleEvent, which drops labels it
    // does not know.
    m_Subscriptions = {{"inputselectionActiveSrc", ".%"},
                       {"hdmiinputVideoFormat", OTHER},
                       {"hdmiinputVideoChromaFormat", OTHER},
                       {"hdmiinputVideoBitDepth", OTHER},
                       {"hdmiinputVideoTimingStandard", OTHER},
                       {"inputselectionActiveVideoFormat", OUTPUT_UNIT_WIDE},
                       {"inputselectionActiveVideoChromaFormat", OUTPUT_UNIT_WIDE},
                       {"inputselectionActiveVideoColorDepth", OUTPUT_UNIT_WIDE}};
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        for (const char* name :
             {"testmodedecodeEnable", "testmodedecodeVideoFormat", "testmodedecodeVideoChromaFormat",
              "testmodedecodeVideoColorDepth", "videowallVideoOutputFormat",
              "videodecodeOutputTimingStandard", "videodecodeOutputChromaFormat",
              "videodecodeOutputColorDepth", "videodecodeConvertOutputChromaFormat",
              "videodecodeConvertOutputColorDepth"})
        {
            m_Subscriptions.push_back({name, OTHER});
        }
    }
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.SubscribeVar(s.name, this, s.pattern));
    }
}

OutputController::~OutputController()
{
    // The subscriptions go first, before the outputs are destroyed and the subscriber list is
    // cleared.
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(s.name, this, s.pattern));
    }
    m_Engine.ForgetHandler(this);
    m_DanteOutputs.clear();
    m_NdiOutputs.clear();
    m_IpmxOutputs.clear();
    m_HdmiOutputs.clear();
    m_MockOutputs.clear();
    m_ConfigVars.Clear();
    m_Log.debug("~OutputController()");
}

void OutputController::BuildOutputs(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                                    Lt9611uxcControlHal& transmitterChip, Lt86121exControlHal& outputChip,
                                    DanteAudioHal& danteAudio)
{
    // The IP stream output ".1" when feature 1 (IPMX / JPEG XS) is supported and ".2" when
    // feature 2 (H.264/H.265) is, each with the schedule and the IP packet engine; then the Dante
    // audio output ".1" with the Dante window when feature 3 is.
    // A transmitter and a receiver build the same set: a receiver keeps the stream rows, passive,
    // so their settings survive a mode change.
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    // The instance is tied to the feature, not to the position in the list: with only feature 2
    // supported, the single entry at index 0 is instance ".2".
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        m_IpmxOutputs.push_back(std::make_unique<IpmxOutput>(server, ".1", schedule, ipFpga));
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        m_IpmxOutputs.push_back(std::make_unique<IpmxOutput>(server, ".2", schedule, ipFpga));
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_DANTE))
    {
        m_DanteOutputs.push_back(std::make_unique<DanteAudioOutput>(server, ".1", schedule, danteAudio));
    }
    // The NDI and HDMI outputs depend on no feature and are built on every unit.
    m_NdiOutputs.push_back(std::make_unique<NdiOutput>(server, ".1", schedule));
    m_HdmiOutputs.push_back(
        std::make_unique<HdmiOutput>(server, CSF::COid(".1"), schedule, m_Mipi, transmitterChip, outputChip));
}

bool OutputController::GetFlow(OutputType_e type, uint64_t index, FlowReceiver_t& receiver)
{
    // BuildOutputs adds no mock output, and while the list is empty even index 0 is refused. On
    // false the caller's receiver is left untouched.
    if (type != OUTPUT_TYPE_MOCK || index >= m_MockOutputs.size())
    {
        m_Log.debug("GetFlow(): no flow output of type %d index %llu", static_cast<int>(type),
                    static_cast<unsigned long long>(index));
        return false;
    }
    receiver = m_MockOutputs[index]->GetFlow();
    return true;
}

size_t OutputController::SubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor)
{
    return m_ConfigVars.Subscribe(functor);
}

size_t OutputController::UnsubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor)
{
    return m_ConfigVars.Unsubscribe(functor);
}

size_t OutputController::SubscribeResetHdmi(const XP::CFunctor<void()>& functor)
{
    // The result is the count reported by the last output in the list, not a sum; it is 0 when
    // there is no HDMI output.
    size_t count = 0;
    for (const std::unique_ptr<HdmiOutput>& output : m_HdmiOutputs)
    {
        count = output->SubscribeResetChip(functor);
    }
    return count;
}

size_t OutputController::UnsubscribeResetHdmi(const XP::CFunctor<void()>& functor)
{
    size_t count = 0;
    for (const std::unique_ptr<HdmiOutput>& output : m_HdmiOutputs)
    {
        count = output->UnsubscribeResetChip(functor);
    }
    return count;
}

// Sorts a notice by its label. A label that is not handled, or a test pattern notice that does not
// matter now, returns without posting a commit; the others post one even if nothing changed, and
// CommitConfig then finds the flag down and does nothing.
void OutputController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                   const std::string& oldVal, const std::string& newVal,
                                   const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    int32_t read = 0;
    const bool set = NoticeValue::ReadEnumeration(newVal, read);
    const auto value = static_cast<uint32_t>(read);

    std::lock_guard<std::mutex> lock(m_Mutex);
    // Raises the change flag only for a readable value that differs from the stored one and passes
    // the condition. With 2 stored, a notice of 2 does nothing, while a 3 is stored and marks a
    // change.
    auto store = [this, set, value](uint32_t& field, bool when = true)
    {
        if (set && when && field != value)
        {
            field = value;
            m_Changed = true;
        }
    };
    // Notices of an input that is not the active one are mostly ignored: a new HDMI format while
    // the IP stream is active changes nothing. Nothing is lost by that, because a later switch to
    // HDMI makes UpdateVars read the HDMI variables again.
    const bool fromHdmi = m_ActiveSource == INPUT_TYPE_HDMI || m_ActiveSource == INPUT_TYPE_USBC;
    const bool fromIp = m_ActiveSource == INPUT_TYPE_IP_STREAM;
    if (label == "inputselectionActiveSrc")
    {
        store(m_ActiveSource);
    }
    else if (label == "testmodedecodeEnable")
    {
        store(m_DecodeTestMode);
    }
    else if (label == "testmodedecodeVideoFormat" || label == "testmodedecodeVideoChromaFormat" ||
             label == "testmodedecodeVideoColorDepth")
    {
        // The pattern's format matters only while the test mode is on. It is not stored here,
        // since UpdateVars reads the three variables itself, also when the test mode is switched
        // on later.
        if (!set || m_DecodeTestMode != ENABLE_ENABLED)
        {
            return;
        }
        m_Changed = true;
    }
    else if (label == "hdmiinputVideoFormat")
    {
        store(m_Derived.format, fromHdmi);
    }
    else if (label == "hdmiinputVideoChromaFormat")
    {
        store(m_Derived.chroma, fromHdmi);
    }
    else if (label == "hdmiinputVideoBitDepth")
    {
        store(m_Derived.depth, fromHdmi);
    }
    else if (label == "videowallVideoOutputFormat")
    {
        store(m_Derived.format, fromIp);
    }
    else if (label == "videodecodeOutputTimingStandard" || label == "hdmiinputVideoTimingStandard")
    {
        store(m_Derived.timingStandard);
    }
    else if (label == "videodecodeOutputChromaFormat")
    {
        store(m_Derived.chroma, fromIp);
    }
    else if (label == "videodecodeOutputColorDepth")
    {
        store(m_Derived.depth, fromIp);
    }
    else if (label == "videodecodeConvertOutputChromaFormat")
    {
        store(m_Derived.processChroma, fromIp);
    }
    else if (label == "videodecodeConvertOutputColorDepth")
    {
        store(m_Derived.processDepth, fromIp);
    }
    else if (label == "inputselectionActiveVideoFormat" || label == "inputselectionActiveVideoChromaFormat" ||
             label == "inputselectionActiveVideoColorDepth")
    {
        // Marked without comparing, because these are the fallback values and only UpdateVars can
        // tell whether a gap in the source's own values makes them count.
        m_Changed = true;
    }
    else
    {
        return;
    }
    // Not kept: a burst queues several commits, of which the first that finds a change works.
    m_Schedule.AddEvent(XP::MakeFunctor(&OutputController::CommitConfig, this), 0);
}

void OutputController::CommitConfig()
{
    {
        // The lock must end before UpdateVars, which takes the same non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Changed)
        {
            return;
        }
        // Cleared before the work, not after it: a notice arriving while UpdateVars runs raises
        // the flag again and its own commit picks the change up. Clearing it afterwards would lose
        // that change.
        m_Changed = false;
    }
    UpdateVars();
}

uint32_t OutputController::ReadUInt(const std::string& name, const char* instance)
{
    // Callers take 0 as not set, which is what the fallbacks in UpdateVars test for.
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToUInt32(0);
}

// Works on a local copy in four steps: copy the shared state under the lock, read the engine
// without it, store the result under the lock, then publish without it. Keep engine calls and the
// fire outside the lock, because HandleEvent needs the same mutex.
void OutputController::UpdateVars()
{
    Derived_t d;
    uint32_t active = 0;
    uint32_t testMode = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The previous values are the starting point, so whatever the branches below do not
        // overwrite is published again unchanged.
        d = m_Derived;
        testMode = m_DecodeTestMode;
    }
    active = ReadUInt("inputselectionActiveSrc", OUTPUT_UNIT_WIDE);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        // Read afresh on a receiver only. On a transmitter the stored value is carried along, and
        // the mode check below keeps it from having any effect.
        testMode = ReadUInt("testmodedecodeEnable", OTHER);
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER && testMode == ENABLE_ENABLED)
    {
        // The test pattern's own format; the timing standard keeps its last value.
        d.format = ReadUInt("testmodedecodeVideoFormat", OTHER);
        d.chroma = ReadUInt("testmodedecodeVideoChromaFormat", OTHER);
        d.depth = ReadUInt("testmodedecodeVideoColorDepth", OTHER);
        // The pattern has no separate conversion values, so the process pair repeats the output
        // pair. The fallbacks further down are not applied in this branch: a 0 read here is
        // published as 0.
        d.processChroma = d.chroma;
        d.processDepth = d.depth;
    }
    else
    {
        if (active == INPUT_TYPE_HDMI || active == INPUT_TYPE_USBC)
        {
            d.format = ReadUInt("hdmiinputVideoFormat", OTHER);
            d.timingStandard = ReadUInt("hdmiinputVideoTimingStandard", OTHER);
            d.chroma = ReadUInt("hdmiinputVideoChromaFormat", OTHER);
            d.depth = ReadUInt("hdmiinputVideoBitDepth", OTHER);
            // The HDMI input has only one pair of chroma format and depth, which therefore serves
            // as the process pair too.
            d.processChroma = d.chroma;
            d.processDepth = d.depth;
        }
        else if (active == INPUT_TYPE_IP_STREAM)
        {
            d.format = ReadUInt("videowallVideoOutputFormat", OTHER);
            d.timingStandard = ReadUInt("videodecodeOutputTimingStandard", OTHER);
            d.chroma = ReadUInt("videodecodeOutputChromaFormat", OTHER);
            d.depth = ReadUInt("videodecodeOutputColorDepth", OTHER);
            // Only the IP stream has a process pair of its own, read from the decoder's conversion
            // variables, so here the two pairs can differ.
            d.processChroma = ReadUInt("videodecodeConvertOutputChromaFormat", OTHER);
            d.processDepth = ReadUInt("videodecodeConvertOutputColorDepth", OTHER);
        }
        // Any other source (the generator, or none) keeps the values of the previous run.

        // A pair is replaced only when both of its members are unset.
        if (d.chroma == 0 && d.depth == 0)
        {
            d.chroma = ReadUInt("inputselectionActiveVideoChromaFormat", OUTPUT_UNIT_WIDE);
            d.depth = ReadUInt("inputselectionActiveVideoColorDepth", OUTPUT_UNIT_WIDE);
        }
        // Each pair is judged on its own. With chroma 2, depth 0 and both process values 0, the
        // output pair stays 2 and 0, while the process pair is taken from the active input's
        // values.
        if (d.processChroma == 0 && d.processDepth == 0)
        {
            d.processChroma = ReadUInt("inputselectionActiveVideoChromaFormat", OUTPUT_UNIT_WIDE);
            d.processDepth = ReadUInt("inputselectionActiveVideoColorDepth", OUTPUT_UNIT_WIDE);
        }
        if (d.format == 0)
        {
            // The format has no partner and is replaced alone. If the active input has none
            // either, 0 is what gets published.
            d.format = ReadUInt("inputselectionActiveVideoFormat", OUTPUT_UNIT_WIDE);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // From here on HandleEvent compares new notices with these values, and the active source
        // decides whose notices count.
        m_ActiveSource = active;
        m_DecodeTestMode = testMode;
        m_Derived = d;
    }

    // Every run writes all seven, changed or not.
    const std::array<std::pair<const char*, uint32_t>, 6> published = {{
        {"outputVideoFormat", d.format},
        {"outputVideoTimingStandard", d.timingStandard},
        {"outputVideoChromaFormat", d.chroma},
        {"outputVideoColorDepth", d.depth},
        {"outputVideoProcessChromaFormat", d.processChroma},
        {"outputVideoProcessColorDepth", d.processDepth},
    }};
    for (const auto& [name, value] : published)
    {
        static_cast<void>(m_Engine.UpdateVar(name, CSF::COid(OUTPUT_UNIT_WIDE), std::to_string(value)));
    }
    // The seventh value repeats the output format under the HDMI output's own variable, at
    // instance ".1" instead of ".0".
    static_cast<void>(
        m_Engine.UpdateVar("hdmioutputVideoFormat", CSF::COid(OTHER), std::to_string(d.format)));

    ConfigVars_t config;
    for (const char* name : {CONFIG_VIDEO_MODE, CONFIG_VIDEO_MODE_TIMEOUT, CONFIG_HDMI_5V_CLOSE_TIMEOUT})
    {
        config[name] = ReadUInt(name, OUTPUT_UNIT_WIDE);
    }
    // Fired last, so a subscriber is called only after this run's writes to the engine have been
    // made. It happens on each run, whether or not the three values changed, so subscribers must
    // cope with receiving the same values again.
    m_ConfigVars.Fire(config);
}
