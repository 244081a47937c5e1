// The text forms the loader reads and writes, and its built-in identities.
#include <gtest/gtest.h>

#include <algorithm>

#include "arguments.h"
#include "lrdsim/bench.h"

namespace lrd::loader {
namespace {

TEST(ArgumentsTest, LocationsAreTheKernelsDeviceNames) {
  struct {
    const char* text;
    std::optional<UsbLocation> expected;
  } cases[] = {
      {"1-3", UsbLocation{1, {3}}},
      {"2-1.4.2", UsbLocation{2, {1, 4, 2}}},
      {"255-255", UsbLocation{255, {255}}},
      {"1-1.2.3.4.5.6.7", UsbLocation{1, {1, 2, 3, 4, 5, 6, 7}}},
      {"001-03", UsbLocation{1, {3}}},
      {"1-1.2.3.4.5.6.7.8", std::nullopt},  // deeper than USB allows
      {"1", std::nullopt},
      {"1-", std::nullopt},
      {"-3", std::nullopt},
      {"0-3", std::nullopt},
      {"1-0", std::nullopt},
      {"256-1", std::nullopt},
      {"1-3.", std::nullopt},
      {"1-.3", std::nullopt},
      {"1-3-4", std::nullopt},
      {"usb1", std::nullopt},  // a root hub is no chip's place
      {"1-3:1.0", std::nullopt},  // an interface, not the device
      {" 1-3", std::nullopt},
      {"1-+3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLocation(c.text), c.expected) << c.text;
    if (c.expected) {
      EXPECT_EQ(ParseLocation(ToString(*c.expected)), c.expected) << c.text;
    }
  }
  EXPECT_EQ(ToString(UsbLocation{2, {1, 4, 2}}), "2-1.4.2");
}

TEST(ArgumentsTest, IdentitiesAreHexPairs) {
  struct {
    const char* text;
    std::optional<UsbIdentity> expected;
  } cases[] = {
      {"0547:2131", UsbIdentity{0x0547, 0x2131}},
      {"04B4:ffFF", UsbIdentity{0x04b4, 0xffff}},
      {"1:2", UsbIdentity{0x0001, 0x0002}},
      {"12345:0001", std::nullopt},
      {"0547", std::nullopt},
      {"0547:", std::nullopt},
      {":2131", std::nullopt},
      {"0547:2131:1", std::nullopt},
      {"0x547:2131", std::nullopt},
      {"g547:2131", std::nullopt},
      {"-547:2131", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIdentity(c.text), c.expected) << c.text;
  EXPECT_EQ(ToString(UsbIdentity{0x04B4, 0xFFFF}), "04b4:ffff");  // as sysfs shows it, and udev matches it
}

TEST(ArgumentsTest, BuiltInIdentitiesAreTheFirstFamilysDefaultAndTheBenchsBareChip) {
  const auto& known = BuiltInIdentities();
  lrdsim::BareChipConfig bench;
  EXPECT_NE(std::find(known.begin(), known.end(), UsbIdentity{0x0547, 0x2131}), known.end());
  EXPECT_NE(std::find(known.begin(), known.end(), UsbIdentity{bench.vendorId, bench.productId}), known.end());

  Parsed p = ParseArguments({"--device", "0547:2131", "--device", "04b4:8613", "--device=04b4:8613"});
  ASSERT_TRUE(p.ok) << p.error;
  std::vector<UsbIdentity> expected = known;
  expected.push_back({0x04b4, 0x8613});
  EXPECT_EQ(p.options.identities, expected) << "each identity once";
  EXPECT_FALSE(p.options.port);
}

}  // namespace
}  // namespace lrd::loader
