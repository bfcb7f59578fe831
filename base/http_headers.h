#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <optional>

namespace base {

// Header fields in wire order and case; both HTTP stacks of the program speak them.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The value of the first field named `name`, compared without case.
inline std::optional<QByteArray> headerValue(const HttpHeaders& headers, QByteArrayView name)
{
    for (const auto& [key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

// Replaces every field named `name` (compared without case) by one with `value`.
inline void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value)
{
    headers.removeIf([&](const auto& field) { return field.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append(qMakePair(name, value));
}

} // namespace base
