/*
 * Reads members of JSON whose shape is not guaranteed, without throwing when a key is absent or
 * has the wrong type. The lookups go through find(), and each accessor adds its own type check and
 * fallback: an empty container or no value.
 */
#include "matrix/client/json_access.h"

namespace matrix::detail {
namespace {

// The pointer leads into `json` itself, so it holds only while that value lives unchanged.
const nlohmann::json* find(const nlohmann::json& json, const char* key)
{
    if (!json.is_object())
        return nullptr;
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

} // namespace

const nlohmann::json& objectAt(const nlohmann::json& json, const char* key)
{
    // Static, so the returned reference stays valid when the fallback is used; otherwise it refers
    // into `json`, which must outlive it.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* value = find(json, key);
    return value && value->is_object() ? *value : empty;
}

const nlohmann::json& arrayAt(const nlohmann::json& json, const char* key)
{
    static const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json* value = find(json, key);
    return value && value->is_array() ? *value : empty;
}

std::optional<QString> stringAt(const nlohmann::json& json, const char* key)
{
    const nlohmann::json* value = find(json, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string&>());
}

QStringList stringsAt(const nlohmann::json& json, const char* key)
{
    QStringList strings;
    for (const nlohmann::json& element : arrayAt(json, key))
        if (element.is_string())
            strings.append(QString::fromStdString(element.get_ref<const std::string&>()));
    return strings;
}

} // namespace matrix::detail
