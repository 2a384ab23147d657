// The feature table read from the board's feature file.
#include <gtest/gtest.h>

#include "server/DiscoverFeatures.h"
#include "server/QuorvaleServer.h"
#include "server/tests/DiscoverFeaturesTestPeer.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

// The feature table is one object for the whole process, so it is cleared before and after each
// test; otherwise states read here would show up in later tests.
class DiscoverFeaturesTest : public ::testing::Test
{
protected:
    void SetUp() override { DiscoverFeaturesTestPeer::Reset(); }
    void TearDown() override { DiscoverFeaturesTestPeer::Reset(); }

    // Asks for features 0 to 7 in order, so a position in the result is the feature's number. Each
    // question also writes a log line, which matters to tests that count lines.
    std::vector<bool> Answers()
    {
        std::vector<bool> answers;
        for (int f = 0; f < 8; ++f)
        {
            answers.push_back(
                DiscoverFeatures::Instance().IsFeatureSupported(static_cast<DiscoverFeatures::Feature_e>(f)));
        }
        return answers;
    }
    // Wraps the entries in a feature file and reads it. It does not clear the table, so states
    // from an earlier call stay unless the test resets them.
    void Features(const std::string& entries)
    {
        m_Board.Write(DiscoverFeatures::BASE_FEATURES_FILE, "{\"BaseFeatures\": {" + entries + "}}");
        DiscoverFeatures::Instance().Init();
    }

    SimBoardRoot m_Board;
    LogCapture m_Log{"qvl.discoverfeatures"};
};

TEST_F(DiscoverFeaturesTest, SimulatedBoardFile)
{
    DiscoverFeatures::Instance().Init();
    EXPECT_EQ(Answers(), (std::vector<bool>{false, true, true, true, true, false, false, false}));
    EXPECT_EQ(m_Log.Count("IsFeatureSupported()"), 8u);  // one debug line per question
}

TEST_F(DiscoverFeaturesTest, StatesFromTheFile)
{
    struct Case
    {
        const char* entries;
        std::vector<bool> answers;
        size_t unknownStateLines;
    };
    // A state must match in spelling and case: "supported" counts as unknown, logs one line and
    // leaves the feature off. An entry without a number counts as feature 0, and number 9, beyond
    // the table, is passed over. In the row with four entries for feature 3 the key "2" comes last
    // in the file and switches it on; in sorted order "z" would come last and leave it off.
    const Case cases[] = {
        {R"("a": {"Feature_e": 1, "SupportState": "Supported"}, "b": {"Feature_e": 2, "SupportState": "Supported"},
            "c": {"Feature_e": 3, "SupportState": "Unsupported"})",
         {false, true, true, false, false, false, false, false},
         0},
        {R"("a": {"Feature_e": 1, "SupportState": "supported"})",
         {false, false, false, false, false, false, false, false},
         1},
        // Entries apply in the file's order, whatever their names: the later one wins.
        {R"("a": {"Feature_e": 4, "SupportState": "Supported"}, "b": {"Feature_e": 4, "SupportState": "Unsupported"})",
         {false, false, false, false, false, false, false, false},
         0},
        {R"("b": {"Feature_e": 4, "SupportState": "Supported"}, "a": {"Feature_e": 4, "SupportState": "Unsupported"})",
         {false, false, false, false, false, false, false, false},
         0},
        {R"("z": {"Feature_e": 3, "SupportState": "Unsupported"}, "y": {"Feature_e": 3, "SupportState": "Bogus"},
            "10": {"Feature_e": 3, "SupportState": "Unsupported"}, "2": {"Feature_e": 3, "SupportState": "Supported"})",
         {false, false, false, true, false, false, false, false},
         1},
        {R"("a": {"SupportState": "Supported"})", {true, false, false, false, false, false, false, false}, 0},
        {R"("a": {"Feature_e": 9, "SupportState": "Supported"}, "b": {"Feature_e": 7})",
         {false, false, false, false, false, false, false, false},
         1},
    };
    for (const Case& c : cases)
    {
        // Init keeps earlier states, so each row needs an empty table. The log capture is not
        // emptied, which is why the lines are counted as a difference.
        DiscoverFeaturesTestPeer::Reset();
        const size_t before = m_Log.Count("Unknown feature state");
        Features(c.entries);
        EXPECT_EQ(Answers(), c.answers) << c.entries;
        EXPECT_EQ(m_Log.Count("Unknown feature state") - before, c.unknownStateLines) << c.entries;
    }
}

TEST_F(DiscoverFeaturesTest, MissingFileAndOutOfRangeQuestion)
{
    std::filesystem::remove(m_Board.Host(DiscoverFeatures::BASE_FEATURES_FILE));
    DiscoverFeatures::Instance().Init();
    EXPECT_EQ(m_Log.Count("DiscoverBaseFeatures(): unable to find BASE_FEATURES"), 1u);
    // With no file to read the states stay unset, and an unset state answers the same as an
    // unsupported one.
    EXPECT_EQ(Answers(), std::vector<bool>(8, false));
    // Feature 8 is one past the last valid number: the question is answered with false and logged
    // instead of reading beyond the table.
    EXPECT_FALSE(
        DiscoverFeatures::Instance().IsFeatureSupported(static_cast<DiscoverFeatures::Feature_e>(8)));
    EXPECT_EQ(m_Log.Count("Searching for feature that does not exists: 8"), 1u);
}

TEST_F(DiscoverFeaturesTest, InitAgainKeepsWhatTheFileDoesNotName)
{
    // The second file names feature 6 alone, yet 5 stays supported, so reading again adds to the
    // table and does not replace it. Terminate does not clear the table either.
    Features(R"("a": {"Feature_e": 5, "SupportState": "Supported"})");
    Features(R"("a": {"Feature_e": 6, "SupportState": "Supported"})");
    DiscoverFeatures::Instance().Terminate();
    EXPECT_EQ(Answers(), (std::vector<bool>{false, false, false, false, false, true, true, false}));
}

// The published model name follows alias table A when feature 5 is supported, else table B
// when feature 6 is; a model outside the tables is published as it is.
TEST_F(DiscoverFeaturesTest, PublishedModelNameFollowsTheAliasFeatures)
{
    struct Case
    {
        const char* features;
        const char* model;
        const char* published;
    };
    // The first row supports both features and gets the name from table A, QV-MS-4K; with feature
    // 6 alone the same model becomes PXQ450-J. An entry that says "Unsupported" has no effect on
    // the name.
    const Case cases[] = {
        {R"("a": {"Feature_e": 5, "SupportState": "Supported"}, "b": {"Feature_e": 6, "SupportState": "Supported"})",
         "QV-RLT-4", "QV-MS-4K"},
        {R"("b": {"Feature_e": 6, "SupportState": "Supported"})", "QV-RLT-4", "PXQ450-J"},
        {R"("b": {"Feature_e": 6, "SupportState": "Supported"})", "QV-RLT-3-HDBT", "PXQ350-EX"},
        {R"("a": {"Feature_e": 5, "SupportState": "Supported"})", "QV-RLT-2D", "QV-MSJ-4KD"},
        {R"("a": {"Feature_e": 5, "SupportState": "Unsupported"})", "QV-RLT-4E", "QV-RLT-4E"},
        {R"("a": {"Feature_e": 5, "SupportState": "Supported"})", "QV-RLT-2", "QV-RLT-2"},
        {R"("a": {"Feature_e": 5, "SupportState": "Supported"})", "", ""},
    };
    for (const Case& c : cases)
    {
        // Without this, feature 5 from the first row would still be on in the second, and table A
        // would answer where table B is expected.
        DiscoverFeaturesTestPeer::Reset();
        Features(c.features);
        EXPECT_EQ(QuorvaleServer::GetPublishedModelName(c.model), c.published)
            << c.model << " " << c.features;
    }
}

}  // namespace
