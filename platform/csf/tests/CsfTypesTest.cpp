/*
 * Checks the CSF value types, the functor and validator registries and the schema reader without
 * opening a server engine; where a call needs an engine argument, a plain CDataEngine is enough.
 * Several tests walk a table of inputs with expected results and stream the input into the failure
 * message, so a failing row can be told from the others. The two registries are reached through
 * static Create calls, so those tests hold their creators in nested blocks and check the name
 * after each block ends. The pattern test computes its expected answers by brute force instead of
 * listing them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CCsfFunctorCreator.h"
#include "csf/CCsfFunctorFactory.h"
#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/CSchema.h"
#include "csf/CValidatorFactory.h"
#include "csf/tests/CsfTestEnv.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"

using namespace CSF;

TEST(CsfOid, ParsesPrintsAndRejects)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* printed;
        size_t size;
    };
    // A component is an unsigned 32-bit number: 4294967295 is the largest accepted, and one more
    // makes the whole text invalid. The leading dot may be left out on input but is printed, so
    // "2.3" comes back as ".2.3". Empty text is valid with no components, while invalid text also
    // prints as empty with size 0, so only IsValid tells the two apart.
    const Case cases[] = {
        {".0", true, ".0", 1},         {".1.1.1.1", true, ".1.1.1.1", 4},
        {"2.3", true, ".2.3", 2},      {".4294967295", true, ".4294967295", 1},
        {".4294967296", false, "", 0}, {".1..2", false, "", 0},
        {".1.", false, "", 0},         {".a", false, "", 0},
        {".-1", false, "", 0},         {"", true, "", 0},
    };
    for (const Case& c : cases)
    {
        COid oid(c.text);
        EXPECT_EQ(oid.IsValid(), c.valid) << c.text;
        EXPECT_EQ(oid.ToString(), c.printed) << c.text;
        EXPECT_EQ(oid.Size(), c.size) << c.text;
    }
    COid row(".1.2.3.4");
    EXPECT_EQ(row[0], 1u);
    EXPECT_EQ(row[3], 4u);
    // The count is taken from the right: 2 of ".1.2.3.4" leaves ".3.4". A count above the size
    // gives the whole path instead of failing.
    EXPECT_EQ(row.OidSubStrR(2).ToString(), ".3.4");
    EXPECT_EQ(row.OidSubStrR(9).ToString(), ".1.2.3.4");
    EXPECT_EQ(COid(3, 7).ToString(), ".3.7");
    EXPECT_TRUE(COid(".1.10") < COid(".2"));
    EXPECT_TRUE(COid(".2") < COid(".10"));
}

TEST(CsfOid, MatchesPatterns)
{
    struct Case
    {
        const char* oid;
        const char* pattern;
        bool match;
    };
    // A closing "%" takes one or more components: ".1.2.3" matches ".%", but ".1" does not match
    // ".1.%" because nothing is left for it. What follows a "%" in the middle must still agree, so
    // ".1.5.4" fails ".1.%.3". A pattern without "%" must fit the full length and is not a prefix
    // test.
    const Case cases[] = {
        {".0", ".0", true},      {".1", ".0", false},        {".1", ".%", true},
        {".1.2.3", ".%", true},  {".1.2", ".1.%", true},     {".1", ".1.%", false},
        {".2.1", ".1.%", false}, {".1.5.3", ".1.%.3", true}, {".1.5.4", ".1.%.3", false},
        {".1.2", ".1.2", true},  {".1.2", ".1", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(COid(c.oid).Matches(c.pattern), c.match) << c.oid << " ~ " << c.pattern;
    }
}

// Coverage against the definition: wide covers narrow when every instance narrow matches, wide matches
// too. All patterns of up to three components over 0, 1 and "%", checked over every instance of up to
// four components over 0 to 2 (2 stands for any number no pattern names).
TEST(CsfOid, PatternCoversWhatItMatches)
{
    std::vector<std::string> patterns;
    std::vector<COid> instances;
    // Held in a std::function because the lambda calls itself by name. Each call records its text,
    // then extends it by each of the three parts until no depth is left; the empty start text is
    // extended but not recorded. Depth 3 gives 3 + 9 + 27 = 39 patterns.
    std::function<void(std::string, int)> grow = [&](std::string text, int left)
    {
        if (!text.empty())
        {
            patterns.push_back(text);
        }
        if (left > 0)
        {
            for (const char* part : {".0", ".1", ".%"})
            {
                grow(text + part, left - 1);
            }
        }
    };
    grow("", 3);
    // Builds 3 + 9 + 27 + 81 = 120 instances. They go one component deeper than the longest
    // pattern, so a closing "%" also meets instances where it has to take several components.
    std::function<void(std::vector<uint32_t>)> spread = [&](std::vector<uint32_t> parts)
    {
        if (!parts.empty())
        {
            instances.emplace_back(parts);
        }
        if (parts.size() < 4)
        {
            for (uint32_t value : {0u, 1u, 2u})
            {
                parts.push_back(value);
                spread(parts);
                parts.pop_back();
            }
        }
    };
    spread({});
    for (const std::string& wide : patterns)
    {
        for (const std::string& narrow : patterns)
        {
            // One counterexample is enough to clear this. With wide ".1.%" and narrow ".%", the
            // instance ".0" matches narrow but not wide, so covers becomes false; with the two
            // swapped no such instance exists and it stays true.
            bool covers = true;
            for (const COid& instance : instances)
            {
                covers = covers && (!instance.Matches(narrow) || instance.Matches(wide));
            }
            EXPECT_EQ(COid::PatternCovers(wide, narrow), covers) << wide << " covers " << narrow;
        }
    }
    // Malformed text lies outside the generated set. It covers itself when both texts are equal,
    // but even ".%" does not cover it.
    EXPECT_TRUE(COid::PatternCovers("junk", "junk"));
    EXPECT_FALSE(COid::PatternCovers(".%", "junk"));
}

TEST(CsfOid, TextInstancesKeepTextsApart)
{
    // Each byte becomes one component. With true the length comes first, so a text followed by
    // more components can still be split again, and an empty text still leaves a component, ".0".
    EXPECT_EQ(COid::Str2Oid("Edid", false), ".69.100.105.100");
    EXPECT_EQ(COid::Str2Oid("Edid", true), ".4.69.100.105.100");
    EXPECT_EQ(COid::Str2Oid("", true), ".0");
    // High bytes stay unsigned.
    EXPECT_EQ(COid::Str2Oid("\xff", false), ".255");
    // Here the text gets its length in front: 6, then the six bytes of "abCond". Appending ".1.2"
    // leaves that part unchanged, so the last two components can be read back on their own.
    COid alarm = COid::Format("v", "abCond");
    EXPECT_EQ(alarm.ToString(), ".6.97.98.67.111.110.100");
    alarm.Append(COid(".1.2"));
    EXPECT_EQ(alarm.OidSubStrR(2).ToString(), ".1.2");
    // A format letter that is not known gives an invalid path, not an empty valid one.
    EXPECT_FALSE(COid::Format("q", "x").IsValid());
}

TEST(CsfParam, ConvertsTextsAsTheSystemReadsNumbers)
{
    struct Case
    {
        CParam value;
        uint32_t u;
        int32_t i;
    };
    // The tests pass 7 as the fallback and no input spells 7, so a 7 in a column means the value
    // could not be converted. Leading digits count and the rest is dropped ("12abc" gives 12), and
    // true and false are read in either case. Range is judged per target type: "-5" falls back
    // only as unsigned, "4294967295" only as signed.
    const Case cases[] = {
        {CParam("12"), 12, 12},
        {CParam("12abc"), 12, 12},
        {CParam("abc"), 7, 7},
        {CParam("TRUE"), 1, 1},
        {CParam("false"), 0, 0},
        {CParam("-5"), 7, -5},
        {CParam(""), 7, 7},
        {CParam(uint32_t{9}), 9, 9},
        {CParam(), 7, 7},
        {CParam("4294967295"), 4294967295u, 7},
        {CParam("4294967296"), 7, 7},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.value.ToUInt32(7), c.u) << c.value.ToJson();
        EXPECT_EQ(c.value.ToInt32(7), c.i) << c.value.ToJson();
    }
    EXPECT_EQ(CParam(int32_t{-3}).ToString(), "-3");
    EXPECT_EQ(CParam().ToString("dflt"), "dflt");
    // The type tag must reach its own constructor; taken as a number, it would give a numeric
    // value instead of an empty string value.
    EXPECT_EQ(CParam(CParam::TYPE_STRING).Type(), CParam::TYPE_STRING);
}

TEST(CsfParam, TreeAndJsonFiles)
{
    CParam tree(CParam::TYPE_OBJECT);
    tree.Set("name", CParam("unit"));
    // Starts as null; the first Append turns it into a list.
    CParam list;
    list.Append(CParam(uint32_t{1}));
    list.Append(CParam("two"));
    tree.Set("list", list);
    EXPECT_EQ(tree.Get("name").ToString(), "unit");
    EXPECT_TRUE(tree.Get("missing").IsNull());
    EXPECT_EQ(tree.Get("list").Size(), 2u);
    EXPECT_EQ(tree.Get("list").Get(1).ToString(), "two");
    // Keys come back sorted, not in the order they were set: "name" was set first.
    EXPECT_EQ(tree.Keys(), (std::vector<std::string>{"list", "name"}));

    CsfTestEnv env;
    std::string path = env.Dir() + "/tree.json";
    ASSERT_TRUE(tree.SerializeToFile(path));
    CParam back;
    ASSERT_TRUE(back.DeserializeFile(path));
    EXPECT_EQ(back, tree);
    EXPECT_FALSE(back.DeserializeFile(env.Dir() + "/absent.json"));
    EXPECT_FALSE(back.FromJson("{broken"));
    EXPECT_EQ(back, tree) << "a failed read leaves the tree as it was";

    // File paths are the unit's: on a simulated board they stay under the board root.
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty);
    std::filesystem::create_directories(board.Host("/etc"));
    // Both results are stored and then checked with EXPECT, which lets the test go on after a
    // failure. An ASSERT would return early and skip the removal at the end, leaving a file in the
    // host's own /etc if the path had not been redirected.
    const bool written = tree.SerializeToFile("/etc/qvl-csfparam-test.json");
    CParam rooted;
    const bool read = rooted.DeserializeFile("/etc/qvl-csfparam-test.json");
    EXPECT_TRUE(written);
    EXPECT_TRUE(read);
    EXPECT_EQ(rooted, tree);
    EXPECT_TRUE(board.Exists("/etc/qvl-csfparam-test.json"));
    // A finished write must leave no temporary file beside the target.
    EXPECT_FALSE(board.Exists("/etc/qvl-csfparam-test.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists("/etc/qvl-csfparam-test.json"));
    // Does nothing in the normal case, as removing an absent file only returns false.
    std::filesystem::remove("/etc/qvl-csfparam-test.json");
}

TEST(CsfRet, FailCarriesMessageCodeAndValue)
{
    CRet ret;
    EXPECT_TRUE(ret.Success());
    ret.Fail(CParam("v"), 3, "no");
    EXPECT_FALSE(ret.Success());
    EXPECT_EQ(ret.Code(), 3);
    EXPECT_EQ(ret.Message(), "no");
    EXPECT_EQ(ret.Val().ToString(), "v");
    // With an argument Success sets the outcome, without one it reads it; here it turns a failed
    // result back into a good one.
    ret.Success(true);
    EXPECT_TRUE(ret.Success());
}

namespace
{
// Returns a fixed text that differs from the other functor's, so the value of a run shows which
// registration is in force.
class FirstFunctor : public CCsfFunctor
{
public:
    CRet Execute(const CParam&, CDataEngine&) override
    {
        CRet ret;
        ret.Val(CParam("first"));
        return ret;
    }
};

class SecondFunctor : public CCsfFunctor
{
public:
    CRet Execute(const CParam&, CDataEngine&) override
    {
        CRet ret;
        ret.Val(CParam("second"));
        return ret;
    }
};

// Together with RefuseAll this makes the winning registration visible in the outcome. It does not
// override the default error message, so the registry test can also check the base class's text
// through it.
class AcceptAll : public CValidator
{
public:
    CRet ValidateOp(COpS&, CTxnS&, const CParam&, const CDataEngine&) const override { return CRet(true); }
};

class RefuseAll : public CValidator
{
public:
    CRet ValidateOp(COpS&, CTxnS&, const CParam&, const CDataEngine&) const override { return CRet(false); }
};

// Looks the name up afresh on each call, so it reports the registration at that moment, or "none"
// when Create finds nothing.
std::string RunFunctor(const std::string& name)
{
    CDataEngine engine;
    auto functor = CCsfFunctorFactory::Create(name);
    return functor ? (*functor)(CParam(), engine).Val().ToString() : "none";
}
}  // namespace

TEST(CsfRegistry, FirstFunctorRegistrationWinsAndOnlyTheOwnerRemovesIt)
{
    {
        CCsfFunctorCreator<FirstFunctor> first("test.functor");
        {
            // The name is taken, so this creator registers nothing. Its destructor runs at the end
            // of the block and must notice that it does not own the entry.
            CCsfFunctorCreator<SecondFunctor> second("test.functor");
            EXPECT_EQ(RunFunctor("test.functor"), "first");
        }
        EXPECT_EQ(RunFunctor("test.functor"), "first")
            << "the losing creator's exit must not remove the winner";
    }
    EXPECT_EQ(RunFunctor("test.functor"), "none");
}

TEST(CsfRegistry, LaterValidatorRegistrationReplacesTheEarlier)
{
    COpS op("unitChecked", COid(".0"), CParam("x"));
    CTxnS txn;
    CDataEngine engine;
    {
        CConcreteValidatorCreator<AcceptAll> first("test.validator");
        {
            // The rule for validators is the opposite of the one for functors: the newcomer takes
            // the name over. The refusal below proves it, since the first validator would accept.
            CConcreteValidatorCreator<RefuseAll> second("test.validator");
            EXPECT_FALSE(
                CValidatorFactory::Create("test.validator")->ValidateOp(op, txn, CParam(), engine).Success());
        }
        // The second creator's exit removes the name and does not bring the first validator back.
        // The first creator then goes out of scope with nothing left to remove, which must do no
        // harm.
        EXPECT_EQ(CValidatorFactory::Create("test.validator"), nullptr)
            << "the replaced creator no longer owns the name";
    }
    EXPECT_EQ(CValidatorFactory::Create("test.validator"), nullptr);
    // The default message names the variable and its instance joined together, "unitChecked" and
    // ".0".
    EXPECT_NE(AcceptAll().PopulateDefaultErrorMessage(op).find("unitChecked.0"), std::string::npos);
}

TEST(CsfSchema, ErrorsNameFileAndLine)
{
    struct Case
    {
        const char* text;
        const char* expected;  // part of the message after "f.schema:"
    };
    const Case cases[] = {
        {"var unitA\n", "1: var before any table"},
        {"table Unit group\nvar otherA\n", "2: variable otherA must begin with \"unit\""},
        {"table ModelTable list\nvar moduleA\n",
         "2: variable moduleA must begin with \"modeltable\" or \"model\""},
        {"table InputSelection group\nvar inputSelActive\n",
         "2: variable inputSelActive must begin with \"inputselection\""},
        {"table InputSelection group\nvar inputselection\n",
         "2: variable inputselection must begin with \"inputselection\""},
        {"table ImageUpdate group prefix=update\nvar imageupdateA\n",
         "2: variable imageupdateA must begin with \"update\""},
        {"table ImageUpdate group prefix=\n", "1: unknown table attribute"},
        {"table Unit group\nvar unitA type=float\n", "2: unknown type"},
        {"table Unit group\nvar unitA type=uint range=5..1\n", "2: range must be"},
        {"table Unit group\nvar unitA type=uint range=1..3 default=7\n", "2: default of unitA"},
        {"table Unit group\nvar unitA default.1=2 type=uint range=1..3\nvar unitB default.2=7 type=uint range=1..3\n",
         "3: default of unitB.2"},
        {"table Unit group\nvar unitA type=uint default..1=2\n", "2: default of an instance must be"},
        {"table Unit group\nvar unitA type=uint default.x=2\n", "2: default of an instance must be"},
        {"table Unit group\nvar unitA bogus\n", "2: unknown variable attribute"},
        {"table Unit group\n\n# c\nvar unitA\nvar unitA\n",
         "5: variable unitA already declared at f.schema:4"},
        {"table Unit heap\n", "1: table kind"},
        {"table Unit group\ntable Unit list\n", "2: table Unit already declared"},
        {"table Unit group\nvar unitRowStatus type=uint\n", "2: row-status variable"},
        {"table Unit group\nvar unitA default=\"open\n", "2: unterminated"},
        {"table Unit group\nvar unitA type=string range=1..2\n", "2: range or values"},
        {"tabel Unit group\n", "1: expected \"table\" or \"var\""},
    };
    for (const Case& c : cases)
    {
        // A new schema for each row, so tables of an earlier text cannot cause a duplicate error
        // in a later one.
        CSchema schema;
        std::string error;
        EXPECT_FALSE(schema.LoadText(c.text, "f.schema", error)) << c.text;
        EXPECT_NE(error.find(std::string("f.schema:") + c.expected), std::string::npos) << error;
    }
}

TEST(CsfSchema, ReadsEveryAttribute)
{
    CSchema schema;
    std::string error;
    ASSERT_TRUE(
        schema.LoadText("table Cmd list clientrows\n"
                        "var cmdA type=enum range=1..3 default=2 default.2.1=3 persist access=ro admin notify=always "
                        "validator=x.y # trailing comment\n"
                        "var cmdB default=\"two words\\x00\\\"\" access=wo volatile persist\n"
                        "var cmdRowStatus type=uint values=1,4,5,6\n",
                        "f.schema", error))
        << error;
    // Later texts add to the same schema; the variables of f.schema are still looked up further
    // down, after all four loads.
    ASSERT_TRUE(schema.LoadText("table ModelTable list\nvar modelId\nvar modeltableX\n", "g.schema", error))
        << error;
    // The prefix's case is free: the system spells a few names with capitals inside it.
    ASSERT_TRUE(
        schema.LoadText("table InputSelection group\nvar inputSelectionActive\nvar inputselectionX\n"
                        "var INPUTSELECTIONY\n",
                        "h.schema", error))
        << error;
    EXPECT_EQ(schema.FindVar("inputSelectionActive")->table, "InputSelection");
    ASSERT_TRUE(
        schema.LoadText("table ImageUpdate group prefix=update\nvar updateStart\n", "i.schema", error))
        << error;
    EXPECT_EQ(schema.FindVar("updateStart")->table, "ImageUpdate");
    const CSchema::Var_t* a = schema.FindVar("cmdA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, CSchema::TYPE_ENUM);
    EXPECT_EQ(*a->min, 1);
    EXPECT_EQ(*a->max, 3);
    EXPECT_EQ(a->defaultValue, "2");
    // An instance without a default of its own falls back to the general one; only ".2.1" was
    // given 3.
    EXPECT_EQ(a->DefaultOf(".1"), "2");
    EXPECT_EQ(a->DefaultOf(".2.1"), "3");
    EXPECT_TRUE(a->persist && a->admin && a->notifyAlways);
    EXPECT_EQ(a->access, CSchema::ACCESS_RO);
    EXPECT_EQ(a->validator, "x.y");
    const CSchema::Var_t* b = schema.FindVar("cmdB");
    // The length is passed because the value holds a zero byte: 9 characters, the zero byte and
    // the quote make 11. Built from the literal alone, the string would end after "words".
    EXPECT_EQ(b->defaultValue, std::string("two words\0\"", 11));
    EXPECT_EQ(b->access, CSchema::ACCESS_WO);
    EXPECT_TRUE(b->isVolatile && b->persist);
    // No attribute in the text asks for this flag; the variable is named cmdRowStatus and declared
    // with a list of values.
    EXPECT_TRUE(schema.FindVar("cmdRowStatus")->rowStatus);
    EXPECT_TRUE(schema.FindTable("Cmd")->clientRows);
    EXPECT_EQ(schema.FindTable("Cmd")->vars.size(), 3u);

    struct Check
    {
        const char* value;
        bool ok;
    };
    const CSchema::Var_t& rs = *schema.FindVar("cmdRowStatus");
    // The values are a list, not a range: 3 lies between 1 and 6 but is refused because only 1, 4,
    // 5 and 6 are named.
    for (Check c : {Check{"4", true}, Check{"3", false}, Check{"x", false}, Check{"-1", false}})
    {
        std::string reason;
        EXPECT_EQ(CSchema::CheckValue(rs, c.value, reason), c.ok) << c.value;
    }
}

TEST(CsfSchema, TheShippedSchemaFilesLoad)
{
    CSchema schema;
    std::string error;
    // EXPECT, not ASSERT, so the lookups below still run and show which of the variables are
    // missing when loading fails.
    EXPECT_TRUE(schema.LoadDirs({QVL_SCHEMA_DIR}, error)) << error;
    EXPECT_NE(schema.FindVar("alarmState"), nullptr);
    EXPECT_NE(schema.FindVar("syscondName"), nullptr);
    EXPECT_NE(schema.FindVar("inputSelectionActive"), nullptr);
}

TEST(CsfValueTypes, PrintReadablyInTestFailures)
{
    CRet ok;
    // Setting a value leaves the outcome alone, so this still prints as ok with code 0.
    ok.Val(CParam::FromJsonValue({{"a", 1}}));
    const struct
    {
        std::string printed;
        // Empty and invalid paths both give an empty ToString, so the printer has to tell them
        // apart. Quotes separate the text "5" from the number 5, and a plain Failure carries code
        // 1 and a null value.
        const char* expected;
    } cases[] = {
        {::testing::PrintToString(COid(".1.2")), ".1.2"},
        {::testing::PrintToString(COid("")), "<empty>"},
        {::testing::PrintToString(COid(".a")), "<invalid>"},
        {::testing::PrintToString(std::vector<COid>{COid(".1"), COid(".2")}), "{ .1, .2 }"},
        {::testing::PrintToString(CParam("5")), "\"5\""},
        {::testing::PrintToString(CParam(uint32_t{5})), "5"},
        {::testing::PrintToString(CParam()), "null"},
        {::testing::PrintToString(CRet::Failure("Unknown variable x.")),
         "CRet{failed, code 1, \"Unknown variable x.\", null}"},
        {::testing::PrintToString(ok), "CRet{ok, code 0, \"\", {\"a\":1}}"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.printed, c.expected);
    }
}
