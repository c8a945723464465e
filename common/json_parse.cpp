#include "common/json_parse.h"

#include <string>
#include <utility>

namespace qz {
namespace {

using nlohmann::json;

// The library's own DOM builder, stopped at the first container past the
// limit. sax_parse takes its handler as a template parameter, so these
// members replace the base's without virtual calls.
class DepthLimitedDom : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    DepthLimitedDom(json& result, bool allow_exceptions)
        : nlohmann::detail::json_sax_dom_parser<json>(result, allow_exceptions) {}

    bool start_object(std::size_t length) { return depth_.enter() && json_sax_dom_parser::start_object(length); }
    bool start_array(std::size_t length) { return depth_.enter() && json_sax_dom_parser::start_array(length); }
    bool end_object() {
        depth_.leave();
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        depth_.leave();
        return json_sax_dom_parser::end_array();
    }

    bool too_deep() const { return depth_.too_deep(); }

private:
    JsonDepthLimit depth_;
};

// Runs `parse(handler)` and finishes as json::parse would: the value, a
// discarded value, or (with exceptions) the error.
template <typename Parse>
json parse_with_limit(bool allow_exceptions, bool* too_deep, Parse&& parse) {
    json result;
    DepthLimitedDom handler(result, allow_exceptions);
    const bool parsed = parse(handler);
    if (too_deep != nullptr) *too_deep = handler.too_deep();
    if (handler.too_deep() && allow_exceptions) throw json_too_deep_error();
    if (!parsed || handler.is_errored() || handler.too_deep()) return json(json::value_t::discarded);
    return result;
}

}  // namespace

json::parse_error json_too_deep_error() {
    return json::parse_error::create(101, 0, "JSON nests deeper than " + std::to_string(max_json_depth) + " levels",
                                     nullptr);
}

json parse_json(std::string_view text) {
    return parse_with_limit(true, nullptr, [&](DepthLimitedDom& handler) {
        return json::sax_parse(text.data(), text.data() + text.size(), &handler, json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    });
}

json parse_json(std::istream& stream) {
    return parse_with_limit(true, nullptr, [&](DepthLimitedDom& handler) {
        return json::sax_parse(stream, &handler, json::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
    });
}

json parse_json_or_discard(std::string_view text, bool* too_deep) {
    return parse_with_limit(false, too_deep, [&](DepthLimitedDom& handler) {
        return json::sax_parse(text.data(), text.data() + text.size(), &handler, json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    });
}

}  // namespace qz
