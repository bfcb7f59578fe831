/*
 * Judges a logout answer by its status first and looks into the body only for a 401.
 */
#include "core/net/logout_answer.h"

#include "base/bounded_json.h"

namespace zelvo {

std::optional<QString> logoutRefusal(int status, const QByteArray& body)
{
    if (status >= 200 && status < 300)
        return std::nullopt;
    if (status == 401) {
        const nlohmann::json answer = base::parseJson(body.toStdString());
        // The object check comes first because value() throws on other JSON types.
        if (answer.is_object() && answer.value("errcode", nlohmann::json()) == "M_UNKNOWN_TOKEN")
            return std::nullopt;
    }
    return QStringLiteral("der Server antwortete mit Status %1").arg(status);
}

} // namespace zelvo
