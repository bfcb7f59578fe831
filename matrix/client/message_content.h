#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace matrix::detail {

// The content of an m.text message carrying `text` unchanged as its body, with an HTML rendering when
// `markdown` and the Markdown says more than the text, and m.mentions for the users and "@room" it names.
nlohmann::json textMessageContent(const QString& text, const QString& ownUserId, bool markdown = true);

} // namespace matrix::detail
