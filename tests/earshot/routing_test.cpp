// Where a moved stream goes back, from the origin a capture recorded for it.
#include "earshot/routing.h"

#include <gtest/gtest.h>

namespace earshot {
namespace {

TEST(RoutingTest, AnOriginIsPinnedOnlyWhenItWasNotTheDefault) {
  EXPECT_TRUE(originOf("speakers", "speakers").followsDefault());
  EXPECT_EQ(originOf("other", "speakers"), StreamOrigin{"other"});
  // No default output at all: the stream was where it was put.
  EXPECT_EQ(originOf("other", ""), StreamOrigin{"other"});
}

TEST(RoutingTest, TheRecordReadsBackAsWritten) {
  for (const StreamOrigin& origin :
       {StreamOrigin{}, StreamOrigin{"other"}, StreamOrigin{"output:odd name 'x' \"y\""}}) {
    EXPECT_EQ(parseOrigin(originText(origin)), origin) << originText(origin);
  }
  for (const char* text : {"", "Default", "output:", "other", "defaults"}) {
    EXPECT_EQ(parseOrigin(text), std::nullopt) << text;
  }
}

TEST(RoutingTest, AReleasedStreamGoesWhereItPlayedWhileThatExists) {
  const std::vector<std::string> outputs = {"speakers", "other"};
  struct Case {
    std::optional<StreamOrigin> origin;
    std::vector<std::string> outputs;
    std::string defaultOutput;
    std::string expected;
  } cases[] = {
      {StreamOrigin{"other"}, outputs, "speakers", "other"},
      {StreamOrigin{}, outputs, "speakers", "speakers"},
      // The user chose another default during the capture: the stream follows it.
      {StreamOrigin{}, outputs, "other", "other"},
      // No record (a stream the app opened during the capture): it followed the default.
      {std::nullopt, outputs, "other", "other"},
      // The pinned output has gone: the default of the moment.
      {StreamOrigin{"headset"}, outputs, "speakers", "speakers"},
      // Neither exists: nowhere to send it.
      {StreamOrigin{"headset"}, outputs, "gone", ""},
      {StreamOrigin{}, {}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(returnOutput(c.origin, c.outputs, c.defaultOutput), c.expected)
        << (c.origin ? originText(*c.origin) : "none") << " default " << c.defaultOutput;
  }
}

}  // namespace
}  // namespace earshot
