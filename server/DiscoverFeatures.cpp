/*
 * Fills a fixed table of feature states from a JSON file and answers support questions from it.
 * Init walks the file's entries through OrderedJsonFile, turns each into a feature number and a
 * state, and stores it in m_States, which IsFeatureSupported then reads. Before Init has run,
 * every state is unset and so every feature counts as not supported.
 */
#include "server/DiscoverFeatures.h"

#include <log4cpp/Category.hh>

#include "csf/CParam.h"
#include "server/OrderedJsonFile.h"

const std::string DiscoverFeatures::BASE_FEATURES_FILE = "/usr/share/subsystems/baseFeatures.json";
const std::string DiscoverFeatures::BASE_FEATURES = "BaseFeatures";
const std::string DiscoverFeatures::FEATURE = "Feature_e";
const std::string DiscoverFeatures::SUPPORT_STATE = "SupportState";

DiscoverFeatures::DiscoverFeatures() : m_Log(log4cpp::Category::getInstance("qvl.discoverfeatures"))
{
    m_States.fill(STATE_UNSET);
}

DiscoverFeatures& DiscoverFeatures::Instance()
{
    static DiscoverFeatures instance;
    return instance;
}

void DiscoverFeatures::Init()
{
    DiscoverBaseFeatures();
}

void DiscoverFeatures::Terminate() {}

void DiscoverFeatures::DiscoverBaseFeatures()
{
    // Read logs a file it cannot read or parse; the tree then lacks the key too.
    OrderedJsonFile file;
    // The early return comes before any write to m_States, so a failed read after a good one keeps
    // the earlier answers.
    if (!file.Read(BASE_FEATURES_FILE) || !file.Tree().Has(BASE_FEATURES))
    {
        m_Log.error("DiscoverBaseFeatures(): unable to find BASE_FEATURES");
        return;
    }
    // Entries apply in the order the file lists them, so a later entry for a feature wins.
    const CSF::CParam entries = file.Tree().Get(BASE_FEATURES);
    for (const std::string& name : file.KeysInFileOrder(BASE_FEATURES))
    {
        const CSF::CParam entry = entries.Get(name);
        const uint32_t feature = entry.Get(FEATURE).ToUInt32(0);
        const std::string state = entry.Get(SUPPORT_STATE).ToString();
        State_e newState = STATE_UNSET;
        if (state == "Supported")
        {
            newState = STATE_SUPPORTED;
        }
        else if (state == "Unsupported")
        {
            newState = STATE_UNSUPPORTED;
        }
        else
        {
            // Only logged: the entry goes on with STATE_UNSET, which replaces a state that an
            // earlier entry gave the same feature.
            m_Log.error("DiscoverBaseFeatures(): Unknown feature state");
        }
        // The number comes from the file and indexes the array, so 8 or more is skipped here and
        // the remaining entries still apply.
        if (feature >= FEATURE_COUNT)
        {
            m_Log.warn("DiscoverBaseFeatures(): feature %u has no place in the table", feature);
            continue;
        }
        m_States[feature] = newState;
    }
}

bool DiscoverFeatures::IsFeatureSupported(Feature_e feature)
{
    // The enum's underlying type is int, so a cast value can be negative; both ends are checked
    // before indexing.
    if (feature < 0 || feature >= FEATURE_COUNT)
    {
        m_Log.error("IsFeatureSupported(): Searching for feature that does not exists: %d",
                    static_cast<int>(feature));
        return false;
    }
    const bool supported = m_States[feature] == STATE_SUPPORTED;
    m_Log.debug("IsFeatureSupported(): Feature %d is %s", static_cast<int>(feature),
                supported ? "supported" : "not supported");
    return supported;
}
