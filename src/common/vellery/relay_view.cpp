/*
 * The relay's view travels between memory and one JSON file here. Writing renders the view to a
 * draft and then moves the draft over the real file; reading checks every field's type before a
 * view is built. A reader that wants current facts goes through running_relay_view, which also
 * requires the recorded process to be alive. Parsing and rendering touch no files themselves.
 */
#include "common/vellery/relay_view.hpp"

#include <nlohmann/json.hpp>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/vellery/layout.hpp"

namespace vell {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string render_relay_view(const RelayView& view) {
  // Started as an explicit object so that a view with no agents is written as {} and not as null,
  // which parse_relay_view would refuse.
  Json elsewhere = Json::object();
  for (const auto& [agent, homes] : view.elsewhere) elsewhere[agent] = homes;
  // The homes' names come from other machines; text that is not UTF-8 becomes U+FFFD.
  const Json json{{"name", view.name}, {"pid", view.pid}, {"online", view.online}, {"elsewhere", elsewhere}};
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<RelayView> parse_relay_view(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto name = json.find("name");
  const auto pid = json.find("pid");
  const auto online = json.find("online");
  const auto elsewhere = json.find("elsewhere");
  // The order of the tests matters: each find result is compared with end() before it is read. A
  // negative or fractional pid is not an unsigned number and is refused, and the upper bound keeps
  // the later cast to 32 bits exact: 4294967295 passes, 4294967296 does not.
  if (name == json.end() || !name->is_string() || pid == json.end() || !pid->is_number_unsigned() ||
      pid->get<std::uint64_t>() > 0xFFFFFFFF || online == json.end() || !online->is_boolean() ||
      elsewhere == json.end() || !elsewhere->is_object())
    return std::nullopt;
  RelayView view{.name = name->get<std::string>(),
                 .pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                 .online = online->get<bool>(),
                 .elsewhere = {}};
  for (const auto& [agent, homes] : elsewhere->items()) {
    if (!homes.is_array()) return std::nullopt;
    // Creates the agent's entry even when its array is empty. Repeated homes collapse in the set,
    // and one home that is not a string rejects the whole text.
    auto& known = view.elsewhere[agent];
    for (const auto& home : homes) {
      if (!home.is_string()) return std::nullopt;
      known.insert(home.get<std::string>());
    }
  }
  return view;
}

std::expected<void, std::string> write_relay_view(const std::filesystem::path& vellery,
                                                  const RelayView& view) {
  const auto draft = relay_view_draft_path(vellery);
  // A failed draft returns here, before the existing file is touched.
  if (auto written = platform::write_file(draft, render_relay_view(view)); !written) return written;
  return platform::replace_file(draft, relay_view_path(vellery));
}

void remove_relay_view(const std::filesystem::path& vellery) {
  (void)platform::remove_file(relay_view_path(vellery));
}

std::optional<RelayView> running_relay_view(const std::filesystem::path& vellery) {
  const auto path = relay_view_path(vellery);
  if (!platform::path_exists(path)) return std::nullopt;
  const auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto view = parse_relay_view(*text);
  // A relay that ended without removing its file leaves the view behind, so the pid decides
  // whether the content still counts.
  if (!view || !platform::process_alive(view->pid)) return std::nullopt;
  return view;
}

}  // namespace vell
