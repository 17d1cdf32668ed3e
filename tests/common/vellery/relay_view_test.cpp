/*
 * Checks the relay view at two levels. As text, rendering and parsing must be inverses for valid
 * UTF-8, and anything malformed must parse to nullopt. As a file in a scratch vellery directory,
 * the view can be read back only while the pid inside it names a live process. One filled-in view
 * is the basis for both, with its pid swapped where liveness is tested.
 */
#include "common/vellery/relay_view.hpp"

#include <gtest/gtest.h>

#include "common/platform/process.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

const RelayView kView{.name = "work station",
                      .pid = 4242,
                      .online = true,
                      .elsewhere = {{"bob", {"gpu", "laptop"}}, {"c\xC3\xA9line", {"gpu"}}}};

TEST(RelayView, RoundTripsThroughItsText) {
  const auto text = render_relay_view(kView);
  EXPECT_EQ(text, R"({"name":"work station","pid":4242,"online":true,)"
                  "\"elsewhere\":{\"bob\":[\"gpu\",\"laptop\"],\"c\xC3\xA9line\":[\"gpu\"]}}"
                  "\n")
      << text;
  EXPECT_EQ(parse_relay_view(text), kView);
  RelayView empty{.name = "a", .pid = 1, .online = false, .elsewhere = {}};
  EXPECT_EQ(parse_relay_view(render_relay_view(empty)), empty);
  // Home names come from other machines: text that is not UTF-8 is replaced, not fatal.
  RelayView odd{.name = "a", .pid = 1, .online = true, .elsewhere = {{"bob", {"b\xFF"}}}};
  const auto odd_view = parse_relay_view(render_relay_view(odd));
  ASSERT_TRUE(odd_view);
  // FF cannot occur in UTF-8, so it comes back as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(odd_view->elsewhere.at("bob"), std::set<std::string>{"b\xEF\xBF\xBD"});
}

TEST(RelayView, RefusesTextThatIsNotSuchAFile) {
  // From the fourth text on, each has a single fault; 4294967296 is 2^32, one more than 32
  // unsigned bits hold.
  for (const char* text : {
           "",
           "not json",
           "[]",
           R"({"pid":1,"online":true,"elsewhere":{}})",
           R"({"name":7,"pid":1,"online":true,"elsewhere":{}})",
           R"({"name":"a","pid":-1,"online":true,"elsewhere":{}})",
           R"({"name":"a","pid":4294967296,"online":true,"elsewhere":{}})",
           R"({"name":"a","pid":"1","online":true,"elsewhere":{}})",
           R"({"name":"a","pid":1,"online":1,"elsewhere":{}})",
           R"({"name":"a","pid":1,"online":true})",
           R"({"name":"a","pid":1,"online":true,"elsewhere":[]})",
           R"({"name":"a","pid":1,"online":true,"elsewhere":{"bob":"b"}})",
           R"({"name":"a","pid":1,"online":true,"elsewhere":{"bob":[2]}})",
       }) {
    EXPECT_EQ(parse_relay_view(text), std::nullopt) << text;
  }
}

TEST(RelayView, IsReadOnlyWhileItsRelayRuns) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  EXPECT_EQ(running_relay_view(vellery), std::nullopt);

  RelayView mine = kView;
  // This process is certain to be alive during the test.
  mine.pid = platform::current_pid();
  ASSERT_TRUE(write_relay_view(vellery, mine));
  EXPECT_EQ(running_relay_view(vellery), mine);

  RelayView gone = kView;
  gone.pid = 0;  // never a live process
  ASSERT_TRUE(write_relay_view(vellery, gone));
  EXPECT_EQ(running_relay_view(vellery), std::nullopt);

  ASSERT_TRUE(write_relay_view(vellery, mine));
  remove_relay_view(vellery);
  EXPECT_EQ(running_relay_view(vellery), std::nullopt);

  write_text(relay_view_path(vellery), "{\"name\":");
  EXPECT_EQ(running_relay_view(vellery), std::nullopt);
}

}  // namespace
}  // namespace vell
