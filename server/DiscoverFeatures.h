#pragma once
// The build's feature table, read once at start-up from "/usr/share/subsystems/baseFeatures.json".
// Every object that builds optional parts asks IsFeatureSupported before building them.
//
// No lock: Init runs on the main thread during start-up before any controller exists;
// afterwards the table is only read, from any thread.

#include <array>
#include <string>

namespace log4cpp
{
class Category;
}

class DiscoverFeatures
{
public:
    enum Feature_e : int
    {
        FEATURE_0 = 0,
        FEATURE_IPMX = 1,      // JPEG XS path of IP group 1, SDP controller
        FEATURE_AVC_HEVC = 2,  // H.264/H.265 path of IP group 2
        FEATURE_DANTE = 3,
        FEATURE_COMPRESSED_AUDIO = 4,
        FEATURE_MODEL_ALIAS_A = 5,
        FEATURE_MODEL_ALIAS_B = 6,
        FEATURE_7 = 7,
        FEATURE_COUNT = 8,
    };

    static const std::string BASE_FEATURES_FILE;
    static const std::string BASE_FEATURES;
    static const std::string FEATURE;
    static const std::string SUPPORT_STATE;

    static DiscoverFeatures& Instance();

    // Reads the file over the current states (nothing is reset first). A file that is missing,
    // unreadable or without the feature list is logged and leaves the states as they were.
    void Init();
    // Leaves the states as they are, so later questions keep their answers.
    void Terminate();
    bool IsFeatureSupported(Feature_e feature);

    DiscoverFeatures(const DiscoverFeatures&) = delete;
    DiscoverFeatures& operator=(const DiscoverFeatures&) = delete;

private:
    friend class DiscoverFeaturesTestPeer;

    enum State_e
    {
        STATE_UNSET,
        STATE_SUPPORTED,
        STATE_UNSUPPORTED,
    };

    DiscoverFeatures();
    void DiscoverBaseFeatures();

    log4cpp::Category& m_Log;
    std::array<State_e, FEATURE_COUNT> m_States{};
};
