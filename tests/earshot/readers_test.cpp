// What ends a capture device's readers before the device goes, on both backends: which streams
// read it, and (on PipeWire, where a killed run's device lingers) which devices runs that have
// gone left. No server: states are built by hand.
#include <gtest/gtest.h>

#include "earshot/pipewire/capture_device.h"
#include "earshot/pulse/reader_plan.h"

namespace earshot {
namespace {

namespace pw = pipewire;

class PipeWireReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.clients[5].props = {{"application.name", "earshot"}};
    graph.clients[6].props = {{"application.name", "parec"}};
    graph.clients[7].props = {{"application.name", "pw-record"}};
    node(10, pw::kVirtualSourceClass, 5, "Quillmere Input 3F2A9C10");  // the device
    node(11, pw::kVirtualSourceClass, 5, "quillmere.tap.1");           // its tap
    node(12, pw::kVirtualSourceClass, 5, "Quillmere Input 00C0FFEE");  // a second device
    node(20, "Stream/Input/Audio", 6, "parec");
    node(21, "Stream/Input/Audio", 7, "pw-record");
    node(22, "Stream/Input/Audio", 6, "parec");
    node(30, pw::kSinkClass, 1, "speakers");
  }
  void node(std::uint32_t id, const char* mediaClass, std::uint32_t client, const char* name) {
    graph.nodes[id].props = {
        {"media.class", mediaClass}, {"node.name", name}, {"client.id", std::to_string(client)}};
  }
  void link(std::uint32_t id, std::uint32_t from, std::uint32_t to) {
    graph.links[id] = {from, 100 + from, to, 200 + to};
  }
  pw::Graph graph;
};

TEST_F(PipeWireReadersTest, ReadersEndOnceEachBeforeTheirDevices) {
  link(1, 11, 10);  // the tap feeds the device: no reader
  link(2, 10, 20);  // parec, left and right
  link(3, 10, 20);
  link(4, 10, 21);  // pw-record
  link(5, 12, 22);  // the other device's reader
  link(6, 12, 21);  // pw-record reads both
  link(7, 10, 11);  // a link into earshot's own node is never ended
  struct Case {
    const char* what;
    std::vector<std::uint32_t> devices;
    std::vector<std::uint32_t> ended;
  };
  const Case cases[] = {
      {"one device", {10}, {20, 21, 10}},
      {"the other", {12}, {22, 21, 12}},
      {"both: a reader of both ends once", {10, 12}, {20, 21, 22, 10, 12}},
      {"an unread device", {30}, {30}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pw::endOfDevices(graph, c.devices), c.ended) << c.what;
  }
}

TEST_F(PipeWireReadersTest, LeftDevicesAreThoseWhoseRunsMuteSinkHasGone) {
  // A device's source lingers, with no client, and names its run's mute sink.
  const auto device = [&](std::uint32_t id, const std::string& hole) {
    node(id, pw::kVirtualSourceClass, 0, "Quillmere Input 11111111");
    graph.nodes[id].props.erase("client.id");
    graph.nodes[id].props["object.path"] = pw::kInputPathPrefix + hole;
  };
  node(50, pw::kSinkClass, 5, "quillmere.mute.live");             // a live run's
  node(51, pw::kSinkClass, 99, "quillmere.mute.gone");            // its client has gone
  node(52, pw::kSinkClass, 6, "quillmere.mute.foreign");          // another program's, by that name
  node(53, pw::kVirtualSourceClass, 5, "quillmere.mute.source");  // no sink
  device(40, "quillmere.mute.live");
  device(41, "quillmere.mute.gone");
  device(42, "quillmere.mute.foreign");
  device(43, "quillmere.mute.source");
  device(44, "quillmere.mute.never");
  // Not marked: someone else's source, whatever its name.
  node(45, pw::kVirtualSourceClass, 0, "Quillmere Input 22222222");
  EXPECT_EQ(pw::leftDevices(graph), (std::vector<std::uint32_t>{41, 42, 43, 44}));
  // The client of the mute sink is seen (the registry announced it late): its run is alive.
  graph.clients[99].props = {{"application.name", "earshot"}};
  EXPECT_EQ(pw::leftDevices(graph), (std::vector<std::uint32_t>{42, 43, 44}));
  // No capture device's source is offered as an input, left or not.
  const AudioSnapshot state =
      pw::snapshotOf(graph, [](const ProcessClaim&) { return std::optional<std::uint32_t>(); });
  std::vector<std::string> offered;
  for (const DeviceInfo& d : state.devices) offered.push_back(d.uid);
  EXPECT_EQ(offered, (std::vector<std::string>{"speakers", "Quillmere Input 22222222",
                                               "quillmere.mute.foreign"}))
      << "other programs' nodes only, whatever their names";
}

TEST(PulseReadersTest, EndsTheReadersOfTheCaptureDevicesTheModulesOwn) {
  const auto source = [](std::uint32_t index, std::uint32_t module, const char* tap) {
    pulse::Source s;
    s.index = index;
    s.ownerModule = module;
    s.tap = tap;
    return s;
  };
  const std::vector<pulse::Source> sources = {
      source(1, 7, "quillmere_tap_100_abc"),  // a capture device
      source(2, 8, "quillmere_tap_100_abc"),  // another run's, on the same tap
      source(3, 9, ""),                       // a tap's monitor
      source(4, 0, ""),                       // a microphone
  };
  const std::vector<pulse::SourceOutput> outputs = {{50, 1}, {51, 2}, {52, 3}, {53, 4}, {54, 1}};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> modules;
    std::vector<std::uint32_t> readers;
  };
  const Case cases[] = {
      {"this run's device", {7}, {50, 54}},
      {"both devices", {8, 7}, {50, 51, 54}},
      {"a tap is no capture device", {9}, {}},
      {"a device whose module is not unloaded", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulse::readersToEnd(outputs, sources, c.modules), c.readers) << c.what;
  }
}

}  // namespace
}  // namespace earshot
