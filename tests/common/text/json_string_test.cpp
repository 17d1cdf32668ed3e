#include "common/text/json_string.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vell {
namespace {

// The listener record and the firing intent are read back by the JSON
// library, so the text written must be what the library itself would dump.
TEST(JsonString, IsWhatTheLibraryDumps) {
  std::string every_control;
  for (int byte = 0; byte < 0x20; ++byte) every_control += static_cast<char>(byte);
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("say \"hi\" \\ back"), every_control,
        std::string("tab\tend\x7f"), std::string("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"),
        std::string("\x01run\nof\x1f"
                    "bytes")}) {
    std::string written;
    append_json_string(written, text);
    EXPECT_EQ(written, nlohmann::json(text).dump()) << testing::PrintToString(text);
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  append_json_string(out, "v");
  EXPECT_EQ(out, "{\"k\":\"v\"");
}

}  // namespace
}  // namespace vell
