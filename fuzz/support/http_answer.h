#pragma once

// The input form of the answer targets: "<kind> <status>\n<content-type>\n<body>", so that a seed is
// a real answer with its status and content type, readable as it stands.

#include "core/net/http_exchange.h"

#include <optional>
#include <string_view>

namespace zelvo::fuzz {

struct HttpAnswer {
    std::string_view kind;
    ExchangeResponse response;
};

inline std::optional<HttpAnswer> readHttpAnswer(std::string_view input)
{
    const std::size_t firstEnd = input.find('\n');
    if (firstEnd == std::string_view::npos)
        return std::nullopt;
    const std::size_t secondEnd = input.find('\n', firstEnd + 1);
    if (secondEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view first = input.substr(0, firstEnd);
    const std::size_t space = first.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    bool ok = false;
    const int status = QByteArray(first.data() + space + 1, qsizetype(first.size() - space - 1)).toInt(&ok);
    if (!ok)
        return std::nullopt;
    HttpAnswer answer{first.substr(0, space), {}};
    answer.response.status = status;
    const std::string_view type = input.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    if (!type.empty())
        answer.response.headers.append({"content-type", QByteArray(type.data(), qsizetype(type.size()))});
    const std::string_view body = input.substr(secondEnd + 1);
    answer.response.body = QByteArray(body.data(), qsizetype(body.size()));
    return answer;
}

} // namespace zelvo::fuzz
