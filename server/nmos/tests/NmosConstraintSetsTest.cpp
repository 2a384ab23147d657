// The senders' constraint sets: each text parses, holds one set that the AMWA constraint-set
// schema accepts (checked by python3-jsonschema), and the sets differ where they should.
#include "nmos/NmosConstraintSets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"

namespace
{

using nlohmann::json;

// Validates every set of the file against the schema, resolving its references in its folder.
const char* const VALIDATE = R"(
import json, sys, jsonschema
schema_path, document_path = sys.argv[1], sys.argv[2]
schema = json.load(open(schema_path))
resolver = jsonschema.RefResolver("file://" + schema_path, schema)
for constraint_set in json.load(open(document_path))["constraint_sets"]:
    jsonschema.Draft4Validator(schema, resolver=resolver).validate(constraint_set)
)";

// Checks each text alone first, keeping its set by name, then compares the sets with each other,
// and last feeds the schema check a set it must refuse.
TEST(NmosConstraintSetsTest, EachTextIsOneValidSet)
{
    const TempFolder folder("qvl-nmos-constraints");
    const std::string schema = std::string(QVL_NMOS_SCHEMAS) + "/is-11-v1.0/constraint_set.json";
    const std::pair<const char*, const char*> texts[] = {
        {"jpegxs", GetVideoSenderConstraintJpegxs()},
        {"h264", GetVideoSenderConstraintH264()},
        {"audio", GetAudioSenderConstraintDefault()},
        {"anc", GetAncSenderConstraintDefault()},
    };
    std::map<std::string, json> sets;
    for (const auto& [name, text] : texts)
    {
        // With exceptions off, a syntax error gives a discarded value instead of a throw, so the
        // assertion can name the text at fault.
        const json document = json::parse(text, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << name;
        ASSERT_EQ(document.size(), 1u) << name;
        ASSERT_EQ(document.at("constraint_sets").size(), 1u) << name;
        // The at() above has already thrown if the key is missing; operator[] on a const object
        // has no such check.
        sets[name] = document["constraint_sets"][0];

        const std::string path = folder.Path() + "/" + name + ".json";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // Python opens it.
        std::ofstream(path) << text;
        std::string out;
        EXPECT_TRUE(ChildProcess::RunTool({"/usr/bin/python3", "-c", VALIDATE, schema, path}, &out))
            << name << ": " << out;
    }

    // Copies, since the erasing below must not alter the stored sets.
    json jpegxs = sets["jpegxs"];
    json h264 = sets["h264"];
    EXPECT_EQ(jpegxs["urn:x-nmos:cap:format:media_type"], json({{"enum", {"video/jxsv"}}}));
    EXPECT_EQ(h264["urn:x-nmos:cap:format:media_type"], json({{"enum", {"video/H264"}}}));
    jpegxs.erase("urn:x-nmos:cap:format:media_type");
    h264.erase("urn:x-nmos:cap:format:media_type");
    EXPECT_EQ(jpegxs, h264) << "the video sets differ in the media type only";
    // One check covers both video sets, which were just found equal.
    EXPECT_EQ(jpegxs["urn:x-nmos:cap:format:grain_rate"]["enum"].size(), 8u);
    EXPECT_EQ(sets["audio"]["urn:x-nmos:cap:format:channel_count"], json({{"enum", {2}}}));
    for (const auto& [name, set] : sets)
    {
        // The anc set alone carries 100, the schema's maximum; the other three carry 0.
        EXPECT_EQ(set["urn:x-nmos:cap:meta:preference"], name == "anc" ? 100 : 0) << name;
        EXPECT_EQ(set["urn:x-nmos:cap:meta:enabled"], true) << name;
    }
    // A refusing schema check is a real one: a preference out of range fails.
    const std::string bad = folder.Path() + "/bad.json";
    std::ofstream(bad) << R"({"constraint_sets": [{"urn:x-nmos:cap:meta:preference": 101}]})";
    ChildProcess refusal;
    // A ValidationError nobody catches ends Python with a non-zero status.
    EXPECT_NE(refusal.Run({"/usr/bin/python3", "-c", VALIDATE, schema, bad}), 0);
    // The status alone would not do: a missing module or an unreadable schema also gives non-zero.
    // The message proves that the range rule refused 101.
    EXPECT_NE(refusal.Stderr().find("101 is greater than the maximum of 100"), std::string::npos)
        << refusal.Stderr();
}

}  // namespace
