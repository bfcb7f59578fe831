#pragma once

// Parsing of JSON that comes from outside (homeserver, peers, backends, files). Copying, dumping and
// comparing a JSON value recurses once per level, so a value nested a hundred thousand levels deep
// would overflow the stack long after it was parsed. Such text is refused while it is read, by a
// parser that keeps its own stack.

#include <nlohmann/json.hpp>

#include <string_view>

namespace matrix {

// Matrix events nest about six levels (a signed device key in a keys/query answer about eight, a
// whole sync response about fifteen); the AI services' answers fewer. 64 leaves room for any
// legitimate payload and keeps every recursion over a parsed value shallow.
inline constexpr std::size_t maxJsonDepth = 64;

enum class JsonProblem { none, malformed, tooDeep };

namespace detail {

// nlohmann's DOM builder with a depth check in front of every container it opens.
template <typename Json>
class BoundedSax {
public:
    explicit BoundedSax(Json& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(typename Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(typename Json::number_float_t value, const typename Json::string_t& text)
    {
        return dom_.number_float(value, text);
    }
    bool string(typename Json::string_t& value) { return dom_.string(value); }
    bool binary(typename Json::binary_t& value) { return dom_.binary(value); }
    bool key(typename Json::string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t size) { return enter_() && dom_.start_object(size); }
    bool end_object() { return leave_() && dom_.end_object(); }
    bool start_array(std::size_t size) { return enter_() && dom_.start_array(size); }
    bool end_array() { return leave_() && dom_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error)
    {
        return dom_.parse_error(position, token, error);
    }

    bool tooDeep() const { return tooDeep_; }

private:
    bool enter_()
    {
        if (++depth_ <= maxJsonDepth)
            return true;
        tooDeep_ = true;
        return false;
    }
    bool leave_()
    {
        --depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

} // namespace detail

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or nests deeper
// than maxJsonDepth; `problem` says which.
template <typename Json = nlohmann::json>
Json parseJson(std::string_view text, JsonProblem* problem = nullptr)
{
    Json result;
    detail::BoundedSax<Json> sax(result);
    const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    if (problem)
        *problem = ok ? JsonProblem::none : sax.tooDeep() ? JsonProblem::tooDeep : JsonProblem::malformed;
    if (!ok)
        result = Json(Json::value_t::discarded);
    return result;
}

} // namespace matrix
