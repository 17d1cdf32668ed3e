// The pulse file as an attacker who can write it would shape it. Beyond not
// crashing: the reading rule and the array parse agree; nothing nested 128
// or more levels deep is accepted; nothing but white space may follow the
// array; what add_alarm and write_pulse_file would write back reads back
// the same (an element that add_alarm keeps as it stood included); and
// loading the file from disk gives the entries that parsing its text gives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform/fs.hpp"
#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "vell/new_alarm/pulse_json.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace {

namespace fs = std::filesystem;
using vell::OrderedJson;
using vell::fuzz::check;

fs::path pulse_file;

int depth(const OrderedJson& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, depth(element));
  return deepest + 1;
}

// Every line of the pretty layout is indented by a multiple of two spaces,
// and the text ends without a line feed.
bool pretty_layout(std::string_view text) {
  if (text.empty() || text.back() == '\n') return false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (indent % 2 != 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One scratch file per process; parallel workers each get their own.
  std::string directory = (fs::temp_directory_path() / "vell-fuzz-pulse-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) std::abort();
  pulse_file = fs::path(directory) / "agent.json";
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(pulse_file.parent_path(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vell::fuzz::as_text(data, size);
  const auto array = vell::parse_pulse_array(text);
  const auto entries = vell::parse_pulse_entries(text);
  check(array.has_value() == entries.has_value(), "the entries and the array disagree on the text");

  check(vell::platform::write_file(pulse_file, text).has_value(), "cannot write the scratch file");
  const vell::PulseCache cache = vell::load_pulse_cache(pulse_file);
  check(cache.entries == entries.value_or(std::vector<vell::PulseEntry>{}), "loading differs from parsing");
  check(cache.mtime.has_value(), "a file that exists has no stamp");
  if (!array) return 0;

  check(vell::valid_utf8(text) && !text.starts_with("\xEF\xBB\xBF"), "accepted text that is not plain UTF-8");
  check(vell::fuzz::json_but_for_unreadable_tokens(text), "accepted text that is not JSON");
  check(depth(*array) < vell::kMaxPulseNesting, "accepted nesting of 128 levels or more");
  check(entries->size() <= array->size(), "more entries than elements");
  const std::string copy(text);
  check(vell::parse_pulse_array(copy + " \t\r\n") == array, "white space after the array changed it");
  check(!vell::parse_pulse_array(copy + "x"), "text after the array was accepted");

  // add_alarm carries every element over: the array must survive its
  // rendering, in the pretty layout unless an element is kept as it stood.
  const auto elements = vell::parse_carried_array(text);
  check(elements.has_value(), "an accepted array cannot be carried over");
  check(elements->size() == array->size(), "the carried array has other elements");
  const auto carried = vell::render_pretty(*elements);
  check(carried.has_value(), "an accepted array cannot be rendered");
  bool all_rendered = true;
  for (const auto& element : *elements) {
    all_rendered = all_rendered && element.kept_text.empty();
    check(element.kept_text.empty() || carried->find(element.kept_text) != std::string::npos,
          "an element kept as it stood is not in the rendering");
  }
  check(!all_rendered || pretty_layout(*carried), "the rendering is not the pretty layout");
  const auto reread = vell::parse_carried_array(*carried);
  check(reread.has_value() && *reread == *elements, "the rendered array reads back differently");

  // write_pulse_file keeps only the entries: they must survive their rendering.
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries)
    list.push_back(OrderedJson{{"epoch", entry.epoch}, {"message", entry.message}});
  const auto written = vell::render_pretty(list);
  check(written.has_value(), "the entries cannot be rendered");
  check(vell::parse_pulse_entries(*written) == entries, "the written entries read back differently");
  return 0;
}
