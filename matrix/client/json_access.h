#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix::detail {

// Lenient reading of JSON from outside: a missing member or one of the wrong type reads as empty,
// so a malformed answer is skipped instead of throwing out of a loop.
const nlohmann::json& objectAt(const nlohmann::json& json, const char* key);
const nlohmann::json& arrayAt(const nlohmann::json& json, const char* key);
std::optional<QString> stringAt(const nlohmann::json& json, const char* key);
// The strings of an array member; other elements are skipped.
QStringList stringsAt(const nlohmann::json& json, const char* key);

} // namespace matrix::detail
