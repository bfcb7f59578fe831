#pragma once

#include "base/bounded_json.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace matrix::detail {

// JSON in a text column (events, account data, device keys). Invalid UTF-8 in it is replaced rather
// than refused: one bad string must not fail the write of everything around it.
inline QString jsonText(const nlohmann::json& json)
{
    return QString::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Read with the same bounds as any JSON from outside.
inline nlohmann::json parseJsonText(const QString& text)
{
    return base::parseJson(text.toStdString());
}

} // namespace matrix::detail
