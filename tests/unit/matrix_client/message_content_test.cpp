/*
 * Checks the message content made from a user's text: the plain body, the HTML form made from
 * Markdown, and the mentions found in it. Each case states only what it expects beyond msgtype and
 * body, and the test adds those two before comparing whole objects. So an HTML form or mention
 * that should not be there fails a case as surely as a missing one.
 */
#include "matrix/client/message_content.h"

#include <gtest/gtest.h>

namespace matrix::detail {
namespace {

const QString ownId = "@ai:localhost";

struct ContentCase {
    const char* name;
    QString text;
    nlohmann::json expected; // without "msgtype" and "body", which always are m.text and the text
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.name; }

class TextMessageContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(TextMessageContent, CarriesTheTextUnchangedAndOnlyWhatItSays)
{
    const ContentCase& c = GetParam();
    // Copied, since the case is const; body is compared with the exact text, so outer spaces and
    // line breaks must survive.
    nlohmann::json expected = c.expected;
    expected["msgtype"] = "m.text";
    expected["body"] = c.text.toStdString();
    EXPECT_EQ(textMessageContent(c.text, ownId), expected);
}

const nlohmann::json none = nlohmann::json::object();

nlohmann::json html(const char* formatted)
{
    return {{"format", "org.matrix.custom.html"}, {"formatted_body", formatted}};
}

// HTML is expected only where Markdown changes the text: soft line breaks and raw tags alone give
// none, but tags beside bold text come out escaped. With the owner named twice and a second user
// once, user_ids has two entries in order of first appearance; the port 8448 belongs to the ID,
// the full stop after the owner's does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextMessageContent,
    ::testing::Values(
        ContentCase{"plain", "Hallo Welt", none},
        ContentCase{"soft_line_breaks", "Zeile 1\nZeile 2\nZeile 3", none},
        ContentCase{"surrounding_white_space", "  Hallo \n", none},
        ContentCase{"escaped_characters_only", "a & b < c > \"d\"", none},
        ContentCase{"leading_slash_command", "/leave", none},
        ContentCase{"file_path", "/usr/local/bin", none},
        ContentCase{"emphasis", "**fett** und _kursiv_", html("<strong>fett</strong> und <em>kursiv</em>")},
        ContentCase{"list", "- eins\n- zwei", html("<ul>\n<li>eins</li>\n<li>zwei</li>\n</ul>")},
        ContentCase{"paragraphs", "Erster\n\nZweiter", html("<p>Erster</p>\n<p>Zweiter</p>")},
        ContentCase{"code_keeps_its_escapes", "`a < b`", html("<code>a &lt; b</code>")},
        ContentCase{"raw_html_alone_is_text", "<b>fett</b> <script>alert(1)</script>", none},
        ContentCase{"raw_html_is_escaped_beside_markdown", "**x** <img src=x onerror=alert(1)>",
                    html("<strong>x</strong> &lt;img src=x onerror=alert(1)&gt;")},
        ContentCase{"user_mentions_in_order_without_repeats",
                    "Frag @owner:localhost und @bob:example.org:8448, dann @owner:localhost.",
                    {{"m.mentions", {{"user_ids", {"@owner:localhost", "@bob:example.org:8448"}}}}}},
        ContentCase{"own_id_is_no_mention", "Ich bin @ai:localhost", none},
        ContentCase{"room_mention", "@room bitte lesen", {{"m.mentions", {{"room", true}}}}},
        ContentCase{"room_and_user", "@room: @owner:localhost",
                    {{"m.mentions", {{"user_ids", {"@owner:localhost"}}, {"room", true}}}}},
        ContentCase{"mail_address_is_a_link_not_a_mention", "Schreib an hans@example.org",
                    html("Schreib an <a href=\"mailto:hans@example.org\">hans@example.org</a>")},
        ContentCase{"room_inside_a_word_is_no_mention", "Der chatroom@room und @roomba", none}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace matrix::detail
