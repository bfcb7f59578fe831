/*
 * Starts from the bare text and adds formatting and mentions only when there are some.
 */
#include "matrix/client/message_content.h"

#include "matrix/client/markdown.h"
#include "matrix/client/mentions.h"

namespace matrix::detail {

nlohmann::json textMessageContent(const QString& text, const QString& ownUserId, bool markdown)
{
    nlohmann::json content{{"msgtype", "m.text"}, {"body", text.toStdString()}};
    // Both keys are set or neither: "hi" goes out as body alone, "**hi**" also as
    // "<strong>hi</strong>".
    if (const std::optional<QString> html = markdown ? markdownHtml(text) : std::nullopt) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = html->toStdString();
    }
    const Mentions mentions = findMentions(text, ownUserId);
    nlohmann::json mentioned = nlohmann::json::object();
    if (!mentions.userIds.isEmpty()) {
        mentioned["user_ids"] = nlohmann::json::array();
        for (const QString& userId : mentions.userIds)
            mentioned["user_ids"].push_back(userId.toStdString());
    }
    if (mentions.room)
        mentioned["room"] = true;
    // A text that mentions nobody gets no m.mentions at all, rather than an empty object.
    if (!mentioned.empty())
        content["m.mentions"] = std::move(mentioned);
    return content;
}

} // namespace matrix::detail
