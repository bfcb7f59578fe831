#pragma once

#include <QString>

#include <optional>

namespace matrix::detail {

// The HTML rendering of `text` as GitHub-flavoured Markdown, raw HTML escaped; absent when the
// rendering says nothing the text does not (only line breaks, entities or one plain paragraph).
std::optional<QString> markdownHtml(const QString& text);

} // namespace matrix::detail
