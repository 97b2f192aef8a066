// The module arguments earshot hands the server, read back by the server's own property-list
// parser: whatever a value holds (device names come from the server), it stays one value.
#include <gtest/gtest.h>
#include <pulse/proplist.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "earshot/pulse/pulse_names.h"

namespace earshot::pulse {
namespace {

TEST(PulseNamesTest, DevicePropertiesReadBackAsWrittenWhateverTheyHold) {
  for (const std::string value :
       {"quillmere_tap_12_abc", "two words", "it's \"quoted\"", "back\\slash", "x' y=1 'z"}) {
    const std::string argument = deviceProperties("Desc " + value, -10, {{"quillmere.tap", value}});
    // A value in single quotes reaches the parser as it stands between them.
    ASSERT_GE(argument.size(), 2u);
    ASSERT_EQ(argument.front(), '\'');
    ASSERT_EQ(argument.back(), '\'');
    const std::string raw = argument.substr(1, argument.size() - 2);
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> list(
        pa_proplist_from_string(raw.c_str()), &pa_proplist_free);
    ASSERT_TRUE(list) << raw;
    EXPECT_STREQ(pa_proplist_gets(list.get(), "device.description"), ("Desc " + value).c_str());
    EXPECT_STREQ(pa_proplist_gets(list.get(), "quillmere.tap"), value.c_str());
    EXPECT_STREQ(pa_proplist_gets(list.get(), kOwnerKey), std::to_string(getpid()).c_str());
    EXPECT_STREQ(pa_proplist_gets(list.get(), "priority.session"), "-10");
    EXPECT_EQ(pa_proplist_size(list.get()), 4u) << raw;
  }
}

}  // namespace
}  // namespace earshot::pulse
