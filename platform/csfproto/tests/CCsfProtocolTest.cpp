/*
 * Checks the protocol by sending structs through encoding, framing, cutting, parsing and decoding
 * and comparing the result with the start. Body and Parse cover the middle of that path for the
 * round-trip tests. Other tests feed hand-written JSON, split or oversized frames and broken
 * UTF-8, where the refusal itself is the expected result. The last one fixes the text that the
 * PrintTo functions give.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csfproto/CCsfProtocol.h"
#include "csfproto/CFrameReader.h"

using namespace CSF;

namespace
{

// Every byte value, NUL and invalid UTF-8 included.
std::string AllBytes()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    // The explicit length 3 is required: the literal starts with NUL, so without it the string
    // would be empty. The result has 259 bytes, and its tail puts a NUL and two invalid bytes side
    // by side.
    return bytes + std::string("\0\xff\xfe", 3);
}

// Cuts a single frame back to its body with a fresh reader. EXPECT is used because the ASSERT
// macros need a function returning void.
std::string Body(const std::string& frame)
{
    CFrameReader reader(CCsfProtocol::MAX_MESSAGE);
    reader.Feed(frame.data(), frame.size());
    std::string body;
    EXPECT_EQ(reader.Next(body), CFrameReader::Result_e::Frame);
    return body;
}

nlohmann::json Parse(const std::string& body)
{
    nlohmann::json message;
    std::string error;
    EXPECT_TRUE(CCsfProtocol::ParseBody(body, message, error)) << error;
    return message;
}

}  // namespace

TEST(CsfProtocol, RequestsRoundTripWithRawBytes)
{
    const std::string raw = AllBytes();
    CsfRequest set;
    set.op = CsfOp_e::Set;
    set.principal = "web\0user";
    // The tables are empty because decoding a write clears them; a filled one would make the
    // comparison below fail. Name and instance travel as "serialData.1" and must come back as two
    // parts.
    set.writes = {{"", "serialData", ".1", raw}, {"", "unitMode", ".0", "2"}};
    CsfRequest get;
    get.op = CsfOp_e::Get;
    get.names = {"unitStatus.0", "alarmState.%", raw};
    CsfRequest row;
    row.op = CsfOp_e::RowCreate;
    row.table = "Upload";
    row.instance = ".7";
    // A row value has no instance of its own; ".7" belongs to the request.
    row.writes = {{"", "uploadFileName", "", raw}};
    CsfRequest remove;
    remove.op = CsfOp_e::RowRemove;
    remove.table = "Upload";
    remove.instance = ".7";
    CsfRequest versions;
    versions.op = CsfOp_e::Versions;

    for (const CsfRequest& request : {set, get, row, remove, versions})
    {
        CsfRequest decoded;
        std::string error;
        ASSERT_TRUE(CCsfProtocol::DecodeRequest(
            Parse(Body(CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeRequest(request)))), decoded, error))
            << error;
        // Compared field by field, as CsfRequest defines no equality operator, unlike CsfVar.
        EXPECT_EQ(decoded.op, request.op);
        EXPECT_EQ(decoded.names, request.names);
        EXPECT_EQ(decoded.principal, request.principal);
        EXPECT_EQ(decoded.writes, request.writes);
        EXPECT_EQ(decoded.table, request.table);
        EXPECT_EQ(decoded.instance, request.instance);
    }
}

// A write and a row's value name a variable: a table (or, in a row, an instance) that an entry
// brings along is left out, so the request encodes to what it was decoded from (the fuzzer found
// an entry's table lost on the way back).
TEST(CsfProtocol, WritesAndRowValuesCarryNoTableOfTheirOwn)
{
    struct Case_t
    {
        const char* message;
        CsfVar expected;
    };
    // In the first case the entry claims table "Upl" and instance ".9" while the request says
    // "Upload" and ".3"; the entry's claims must vanish. In the second, the instance is taken from
    // "unitMode.0" and the table is dropped.
    const Case_t cases[] = {
        {R"({"op":"rowcreate","table":"Upload","instance":".3",)"
         R"("values":[{"name":"uploadFileName","table":"Upl","instance":".9","value":"a"}]})",
         {"", "uploadFileName", "", "a"}},
        {R"({"op":"set","writes":[{"name":"unitMode.0","table":"Unit","value":"2"}]})",
         {"", "unitMode", ".0", "2"}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.message);
        CsfRequest request;
        std::string error;
        ASSERT_TRUE(CCsfProtocol::DecodeRequest(Parse(c.message), request, error)) << error;
        EXPECT_EQ(request.writes, std::vector<CsfVar>{c.expected});
        // The second pass shows that decoding is stable: what was left out the first time does not
        // change the request when it is encoded again.
        CsfRequest again;
        ASSERT_TRUE(CCsfProtocol::DecodeRequest(CCsfProtocol::EncodeRequest(request), again, error)) << error;
        EXPECT_EQ(again.writes, request.writes);
        EXPECT_EQ(again.table, request.table);
        EXPECT_EQ(again.instance, request.instance);
    }
}

TEST(CsfProtocol, RepliesAndEventsRoundTripWithRawBytes)
{
    const std::string raw = AllBytes();
    CsfReply reply;
    reply.ok = true;
    // One variable with a table and one without cover both forms of the entry, and the empty value
    // must come back as empty, not as a missing field.
    reply.vars = {{"Serial", "serialData", ".1", raw}, {"", "unitStatus", ".0", ""}};
    reply.versions = {{"CSF", "CSF", raw, ""}};
    CsfReply decoded;
    std::string error;
    ASSERT_TRUE(CCsfProtocol::DecodeReply(
        Parse(Body(CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(reply)))), decoded, error));
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.vars, reply.vars);
    EXPECT_EQ(decoded.versions, reply.versions);

    CsfReply refusal;
    refusal.error = "unknown variable \"nope\"";
    // decoded still holds the first reply here, so this also runs DecodeReply on a used object.
    ASSERT_TRUE(CCsfProtocol::DecodeReply(CCsfProtocol::EncodeReply(refusal), decoded, error));
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, refusal.error);

    CsfEvent event{"alarmState", ".3", raw, "3"};
    nlohmann::json message = Parse(Body(CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeEvent(event))));
    ASSERT_TRUE(CCsfProtocol::IsEvent(message));
    CsfEvent back;
    ASSERT_TRUE(CCsfProtocol::DecodeEvent(message, back, error));
    EXPECT_EQ(back, event);
}

TEST(CsfProtocol, MalformedRequestsAreRefusedWithAReason)
{
    const char* cases[] = {
        R"([1,2])",
        R"({"op":"launch"})",
        R"({"op":7})",
        R"({"op":"get"})",
        R"({"op":"get","names":"unitMode.0"})",
        R"({"op":"get","names":[1]})",
        R"({"op":"get","names":["\u0100"]})",
        R"({"op":"set","writes":[]})",
        R"({"op":"set","writes":[{"name":"unitMode"}]})",
        R"({"op":"set","writes":[{"name":"unitMode","value":"2"}]})",
        R"({"op":"set","writes":[{"name":"unitMode.0","value":2}]})",
        R"({"op":"set","principal":5,"writes":[{"name":"unitMode.0","value":"2"}]})",
        R"({"op":"rowremove","table":"Upload"})",
    };
    for (const char* text : cases)
    {
        // Parsed with the library directly, because ParseBody would already refuse the array and
        // DecodeRequest's own object check would not be reached.
        nlohmann::json message = nlohmann::json::parse(text);
        CsfRequest request;
        std::string error;
        EXPECT_FALSE(CCsfProtocol::DecodeRequest(message, request, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    nlohmann::json message;
    std::string error;
    // The first body is cut off and fails as JSON; the second is valid JSON but a string, not an
    // object.
    EXPECT_FALSE(CCsfProtocol::ParseBody("{\"op\":", message, error));
    EXPECT_FALSE(CCsfProtocol::ParseBody("\"text\"", message, error));
}

TEST(CsfProtocol, FrameReaderCutsSplitStreamsAndRefusesOversize)
{
    std::string stream;
    for (int i = 0; i < 3; ++i)
        stream += CCsfProtocol::EncodeFrame(nlohmann::json{{"n", i}});
    CFrameReader reader(CCsfProtocol::MAX_MESSAGE);
    std::string body;
    int frames = 0;
    // Each body, such as {"n":0}, has 7 bytes and its frame 11, so Next must ask for more ten
    // times and deliver on the eleventh byte.
    for (char c : stream)  // one byte at a time: the worst split
    {
        reader.Feed(&c, 1);
        while (reader.Next(body) == CFrameReader::Result_e::Frame)
            EXPECT_EQ(Parse(body)["n"], frames++);
    }
    EXPECT_EQ(frames, 3);
    EXPECT_FALSE(reader.HasPartial());

    CFrameReader big(CCsfProtocol::MAX_MESSAGE);
    // The header reads 0x00100001 = 1048577, one above MAX_MESSAGE, and is refused without any
    // body. The next header, 1048576, is exactly the limit and merely waits for its body. The
    // length 4 is given because the bytes contain NULs.
    big.Feed(std::string("\x00\x10\x00\x01", 4).data(), 4);
    EXPECT_EQ(big.Next(body), CFrameReader::Result_e::Oversize);
    CFrameReader exact(CCsfProtocol::MAX_MESSAGE);
    exact.Feed(std::string("\x00\x10\x00\x00", 4).data(), 4);
    EXPECT_EQ(exact.Next(body), CFrameReader::Result_e::NeedMore);
    // The text alone fills the limit, and the 8 characters of {"v":""} around it push the body
    // over, so no frame is made.
    EXPECT_TRUE(CCsfProtocol::EncodeFrame(nlohmann::json{{"v", std::string(CCsfProtocol::MAX_MESSAGE, 'x')}})
                    .empty());
}

TEST(CsfProtocol, TextDecodingRefusesWideCharactersAndBrokenUtf8)
{
    std::string bytes;
    EXPECT_TRUE(CCsfProtocol::DecodeText("plain \xc3\xa9", bytes));
    EXPECT_EQ(bytes, "plain \xe9");
    // In order: U+0100, a three-byte character, a lead byte with nothing after it, a lead byte
    // followed by a plain letter, and a byte that cannot start a sequence.
    for (const char* bad : {"\xc4\x80", "\xe2\x82\xac", "\xc3", "\xc3\x41", "\xff"})
        EXPECT_FALSE(CCsfProtocol::DecodeText(bad, bytes)) << bad;
    std::string label, instance;
    CCsfProtocol::SplitName("networkadaptervlanName.1.10", label, instance);
    EXPECT_EQ(label, "networkadaptervlanName");
    EXPECT_EQ(instance, ".1.10");
    // A pattern with "%" in the label has no dot, so all of it is the label. The instance must be
    // cleared, as it still holds ".1.10" from the call before.
    CCsfProtocol::SplitName("networkadapterIndex%", label, instance);
    EXPECT_EQ(label, "networkadapterIndex%");
    EXPECT_EQ(instance, "");
}

TEST(CsfProtocol, ValueTypesPrintReadablyInTestFailures)
{
    // PrintToString finds the PrintTo overloads by argument-dependent lookup, so they must stay in
    // the namespace of their types. The cases show that an empty table or extra leaves no stray
    // space and that a quote in a value is escaped.
    EXPECT_EQ(::testing::PrintToString(CsfVar{"Unit", "unitMode", ".0", "2"}), "Unit unitMode.0=\"2\"");
    EXPECT_EQ(::testing::PrintToString(CsfVar{"", "unitName", ".0", "a\"b"}), "unitName.0=\"a\\\"b\"");
    EXPECT_EQ(::testing::PrintToString(CsfVersion{"CSF", "CSF", "quorvale.r8984", ""}),
              "CSF: quorvale.r8984 (CSF)");
    EXPECT_EQ(::testing::PrintToString(CsfEvent{"unitMode", ".0", "1", "2"}), "unitMode.0 \"1\" -> \"2\"");
}
