#pragma once

// Parsing of JSON that comes from outside (homeserver, peers, backends, files). Copying, dumping and
// comparing a JSON value recurses once per level, so a value nested a hundred thousand levels deep
// would overflow the stack long after it was parsed. Nothing deeper than the limit is ever built:
// the parser keeps its own stack and either refuses the text or cuts the deep parts off.

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace base {

// Matrix events nest about six levels (a signed device key in a keys/query answer about eight, a
// whole sync response about fifteen); the AI services' answers fewer. 64 leaves room for any
// legitimate payload and keeps every recursion over a parsed value shallow.
inline constexpr std::size_t maxJsonDepth = 64;

enum class JsonProblem { none, malformed, tooDeep };

// What happens to a container deeper than maxJsonDepth: the whole text is refused, or only that
// container is replaced by a discarded value, so one hostile part of a large answer (an event in a
// sync response) can be skipped by whoever reads it while the rest stays usable.
enum class DeepJson { refuse, prune };

namespace detail {

// A DOM builder like nlohmann's own, with the depth check in front of every container it opens.
template <typename Json>
class BoundedDomBuilder {
public:
    BoundedDomBuilder(Json& root, DeepJson deep) : root_(root), deep_(deep) {}

    bool null() { return value_(Json(nullptr)); }
    bool boolean(bool value) { return value_(Json(value)); }
    bool number_integer(typename Json::number_integer_t value) { return value_(Json(value)); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return value_(Json(value)); }
    bool number_float(typename Json::number_float_t value, const typename Json::string_t&)
    {
        return value_(Json(value));
    }
    bool string(typename Json::string_t& value) { return value_(Json(std::move(value))); }
    bool binary(typename Json::binary_t& value) { return value_(Json::binary(std::move(value))); }
    bool key(typename Json::string_t& name)
    {
        if (!pruningSince_)
            member_ = &(*open_.back())[name];
        return true;
    }
    bool start_object(std::size_t) { return enter_(Json::value_t::object); }
    bool start_array(std::size_t) { return enter_(Json::value_t::array); }
    bool end_object() { return leave_(); }
    bool end_array() { return leave_(); }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&)
    {
        return false;
    }

    bool tooDeep() const { return tooDeep_; }

private:
    bool value_(Json value)
    {
        if (!pruningSince_)
            place_(std::move(value));
        return true;
    }

    Json* place_(Json value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool enter_(typename Json::value_t type)
    {
        ++depth_;
        if (pruningSince_)
            return true;
        if (depth_ > maxJsonDepth) {
            tooDeep_ = true;
            if (deep_ == DeepJson::refuse)
                return false;
            place_(Json(Json::value_t::discarded));
            pruningSince_ = depth_;
            return true;
        }
        open_.push_back(place_(Json(type)));
        return true;
    }

    bool leave_()
    {
        if (pruningSince_) {
            if (depth_ == pruningSince_)
                pruningSince_ = 0;
        } else {
            open_.pop_back();
        }
        --depth_;
        return true;
    }

    Json& root_;
    const DeepJson deep_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::size_t depth_ = 0;
    std::size_t pruningSince_ = 0; // depth of the container being cut off, 0 while none is
    bool tooDeep_ = false;
};

} // namespace detail

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or, with
// DeepJson::refuse, nests deeper than maxJsonDepth; `problem` says which. With DeepJson::prune a
// too-deep text parses, each container beyond the limit discarded, and `problem` is tooDeep.
template <typename Json = nlohmann::json>
Json parseJson(std::string_view text, JsonProblem* problem = nullptr, DeepJson deep = DeepJson::refuse)
{
    Json result;
    detail::BoundedDomBuilder<Json> builder(result, deep);
    const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
    if (problem)
        *problem = !ok ? (builder.tooDeep() ? JsonProblem::tooDeep : JsonProblem::malformed)
                       : builder.tooDeep() ? JsonProblem::tooDeep : JsonProblem::none;
    if (!ok)
        result = Json(Json::value_t::discarded);
    return result;
}

// Whether a value holds a part that DeepJson::prune cut off. Parsed values are at most
// maxJsonDepth deep, so the walk's recursion is bounded.
template <typename Json>
bool containsDiscarded(const Json& value)
{
    if (value.is_discarded())
        return true;
    if (value.is_structured())
        for (const Json& item : value)
            if (containsDiscarded(item))
                return true;
    return false;
}

} // namespace base
