/*
 * Checks registries that tie a name to a factory for as long as a registration object lives.
 * Nested scopes end the inner registration first, which shows who owns a name once two have
 * claimed it: under one rule the first claim holds, under the other the later one takes over.
 * Failing factories and empty names are covered last.
 */
#include "xp/CNamedRegistry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace XP
{
namespace
{

// Carries the text its factory gave it, so a test can tell which registration answered.
struct Shape
{
    explicit Shape(std::string made) : what(std::move(made)) {}
    std::string what;
};

// Separate registries per test: each instantiation is a registry of its own.
struct FirstTag
{
};
// The tag is also the argument that Create passes on to the factory.
struct ReplaceTag
{
};
using FirstRegistry = CNamedRegistry<Shape, FirstTag>;
using ReplaceRegistry = CNamedRegistryOf<Shape, RegistryRule_e::REPLACE, ReplaceTag>;

// Turns a null result into "none", so unknown names and failing factories compare as plain
// strings.
std::string Made(std::unique_ptr<Shape> shape)
{
    return shape ? shape->what : "none";
}

TEST(CNamedRegistryTest, FirstRegistrationWinsAndOnlyItsOwnerRemovesIt)
{
    EXPECT_EQ(Made(FirstRegistry::Create("round", FirstTag())), "none");
    {
        const FirstRegistry::CRegistration first("round",
                                                 [](FirstTag) { return std::make_unique<Shape>("first"); });
        {
            const FirstRegistry::CRegistration second(
                "round", [](FirstTag) { return std::make_unique<Shape>("second"); });
            EXPECT_EQ(Made(FirstRegistry::Create("round", FirstTag())), "first");
        }
        EXPECT_EQ(Made(FirstRegistry::Create("round", FirstTag())), "first")
            << "the losing registration's exit must not remove the winner";
        EXPECT_TRUE(FirstRegistry::Has("round"));
        EXPECT_EQ(FirstRegistry::Names(), std::vector<std::string>{"round"});
    }
    EXPECT_FALSE(FirstRegistry::Has("round"));
    EXPECT_TRUE(FirstRegistry::Names().empty());
}

TEST(CNamedRegistryTest, ReplacingRegistryHandsTheNameToTheLaterOne)
{
    {
        const ReplaceRegistry::CRegistration first(
            "square", [](ReplaceTag) { return std::make_unique<Shape>("first"); });
        {
            const ReplaceRegistry::CRegistration second(
                "square", [](ReplaceTag) { return std::make_unique<Shape>("second"); });
            EXPECT_EQ(Made(ReplaceRegistry::Create("square", ReplaceTag())), "second");
        }
        // The first registration is still alive here, yet it does not get the name back.
        EXPECT_EQ(Made(ReplaceRegistry::Create("square", ReplaceTag())), "none")
            << "the replaced registration no longer owns the name";
    }
    EXPECT_FALSE(ReplaceRegistry::Has("square"));
}

TEST(CNamedRegistryTest, FailingFactoriesAndEmptyNamesGiveNothing)
{
    // The exception stays inside Create and the caller sees a null result.
    const FirstRegistry::CRegistration throws(
        "throws", [](FirstTag) -> std::unique_ptr<Shape> { throw std::runtime_error("no room"); });
    const FirstRegistry::CRegistration empty("empty", [](FirstTag) { return std::unique_ptr<Shape>(); });
    const FirstRegistry::CRegistration unnamed("", [](FirstTag) { return std::make_unique<Shape>("x"); });
    EXPECT_EQ(Made(FirstRegistry::Create("throws", FirstTag())), "none");
    EXPECT_EQ(Made(FirstRegistry::Create("empty", FirstTag())), "none");
    EXPECT_FALSE(FirstRegistry::Has(""));
    // A name counts as registered even if its factory yields nothing. The list comes back sorted,
    // not in order of registration, and the empty name is absent.
    EXPECT_EQ(FirstRegistry::Names(), (std::vector<std::string>{"empty", "throws"}));
}

}  // namespace
}  // namespace XP
