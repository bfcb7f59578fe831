/*
 * Exercises parseJson and containsDiscarded around the nesting limit maxJsonDepth. The tests build
 * texts just at, just past and far past the limit and check both results of a parse: the reported
 * JsonProblem and whether the value is discarded. By default a text that is too deep is refused
 * whole, while DeepJson::prune keeps the rest of it. Within the limit the result has to equal that
 * of nlohmann::json itself.
 */
#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Wraps core in depth pairs of open and close, so nested(2, "[", "]") gives "[[1]]". The core is a
// plain number and adds no level, hence depth is exactly the number of containers. Loops rather
// than recursion let it build a hundred thousand levels.
std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& core = "1")
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += core;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(BoundedJson, DepthIsLimitedWhileParsing)
{
    struct Case {
        const char* name;
        std::string text;
        JsonProblem expected;
    };
    const Case cases[] = {
        {"flat object", R"({"a":1,"b":[true,null,"x"]})", JsonProblem::none},
        {"arrays at the limit", nested(maxJsonDepth, "[", "]"), JsonProblem::none},
        {"objects at the limit", nested(maxJsonDepth, "{\"k\":", "}"), JsonProblem::none},
        {"arrays one past the limit", nested(maxJsonDepth + 1, "[", "]"), JsonProblem::tooDeep},
        {"objects one past the limit", nested(maxJsonDepth + 1, "{\"k\":", "}"), JsonProblem::tooDeep},
        // ~200 KB that would overflow the stack of every recursive copy or dump.
        {"a hundred thousand levels", nested(100000, "[", "]"), JsonProblem::tooDeep},
        {"a hundred thousand unclosed levels", std::string(100000, '['), JsonProblem::tooDeep},
        {"deep inside a string is only text", "\"" + std::string(100000, '[') + "\"", JsonProblem::none},
        {"not JSON", "{\"a\":", JsonProblem::malformed},
        {"trailing garbage", "{} x", JsonProblem::malformed},
        {"invalid UTF-8", "\"\xff\"", JsonProblem::malformed},
        {"empty", "", JsonProblem::malformed},
    };
    for (const Case& c : cases) {
        JsonProblem problem = JsonProblem::none;
        const nlohmann::json value = parseJson(c.text, &problem);
        EXPECT_EQ(problem, c.expected) << c.name;
        // Discarded is the library's mark for a value that was not produced; it is not the same as
        // a JSON null.
        EXPECT_EQ(value.is_discarded(), c.expected != JsonProblem::none) << c.name;
    }
}

// A large answer with one hostile part stays usable: only the part beyond the limit is cut off,
// and everything before and after it is read as usual.
TEST(BoundedJson, PruningCutsOffOnlyTheDeepParts)
{
    const std::string deep = nested(100000, "[", "]");
    // The deep array sits in the middle of an event, with "y" and a further event behind it, so
    // reading has to resume after the cut. The value of "after" is maxJsonDepth + 1 objects inside
    // the root object, so it crosses the limit as well.
    const std::string text = R"({"before":1,"events":[{"id":"a"},{"id":"b","content":{"x":)" + deep
                           + R"(,"y":2}},{"id":"c"}],"after":)" + nested(maxJsonDepth + 1, "{\"k\":", "}") + "}";
    JsonProblem problem = JsonProblem::none;
    const nlohmann::json value = parseJson(text, &problem, DeepJson::prune);
    // Pruning still reports tooDeep although the value is usable, so a caller has to look at both.
    EXPECT_EQ(problem, JsonProblem::tooDeep);
    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(value["before"], 1);
    // Must stop the test on a mismatch, since indexing a const array past its end is undefined.
    ASSERT_EQ(value["events"].size(), 3u);
    EXPECT_FALSE(containsDiscarded(value["events"][0]));
    EXPECT_TRUE(containsDiscarded(value["events"][1]));
    EXPECT_EQ(value["events"][1]["content"]["y"], 2);
    EXPECT_EQ(value["events"][2]["id"], "c");
    EXPECT_TRUE(containsDiscarded(value["after"]));
    // What was kept is at most the limit deep; the refusing parser takes the same text whole or not at all.
    EXPECT_TRUE(parseJson(text).is_discarded());
    EXPECT_FALSE(containsDiscarded(parseJson(R"({"a":[1,{"b":null}]})")));
}

TEST(BoundedJson, ParsesLikeTheLibraryInEitherMemberOrder)
{
    // The big number is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one. "z"
    // stands before "a" so that sorting the members would be noticed.
    const std::string text = R"({"z":[1,2.5,-3],"a":{"s":"ü","n":null},"big":18446744073709551615})";
    EXPECT_EQ(parseJson(text), nlohmann::json::parse(text));
    const nlohmann::ordered_json ordered = parseJson<nlohmann::ordered_json>(text);
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
    // nlohmann::json sorts its members and would give "a" here.
    EXPECT_EQ(ordered.begin().key(), "z");
}

} // namespace
} // namespace base
