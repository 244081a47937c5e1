/*
 * Checks the keyed device list: what adding, looking up and removing give back or throw, and what
 * enumerators see once the list has changed. Devices are told apart by their handles, which Walk
 * gathers in enumeration order. ExpectError runs a call that must fail and compares all three
 * parts of the error.
 */
#include <gtest/gtest.h>

#include "server/core/collection.h"
#include "server/core/device.h"

namespace lrd::server {
namespace {

Ref<_ILRDDevice> Device(int32_t handle) {
  auto d = Make<cLRDDevice>();
  d->put_DeviceHandle(handle);
  return d;
}

std::vector<int32_t> Walk(Ref<Enumerator> e) {
  std::vector<int32_t> handles;
  while (auto d = e->Next()) handles.push_back(d->get_DeviceHandle());
  return handles;
}

// The description is the same for Add, Item and Remove, so the number and the source are what tell
// the operations apart.
void ExpectError(const std::function<void()>& call, int32_t number, const char* source) {
  try {
    call();
    ADD_FAILURE() << "no error from " << source;
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number, number);
    EXPECT_EQ(e.source, W(source));
    EXPECT_EQ(e.description, u"Collection key or index is invalid");
  }
}

TEST(Collection, KeysAreKeysAndTheErrorsCarryTheirNumbers) {
  auto list = Make<cLRDDevices>();
  EXPECT_EQ(list->Add(u"3", Device(30)).get()->get_DeviceHandle(), 30) << "Add returns the device";
  list->Add(u"0", Device(0));
  EXPECT_EQ(list->Item(u"3")->get_DeviceHandle(), 30) << "never by position, digits or not";
  ExpectError([&] { list->Add(u"3", Device(31)); }, static_cast<int32_t>(0x8004020A), "cLRDDevices:Add");
  EXPECT_EQ(list->Item(u"3")->get_DeviceHandle(), 30) << "the first device stays under the key";
  EXPECT_EQ(list->get_Count(), 2);
  ExpectError([&] { list->Item(u"9"); }, static_cast<int32_t>(0x80040214), "cLRDDevices:Item");
  // Two devices are in the list, so a lookup by position would find one at 1; as a key it was not
  // added and must fail.
  ExpectError([&] { list->Item(u"1"); }, static_cast<int32_t>(0x80040214), "cLRDDevices:Item");
  ExpectError([&] { list->Remove(u"9"); }, static_cast<int32_t>(0x8004021E), "cLRDDevices:Remove");
  EXPECT_EQ(list->get_Count(), 2);
}

TEST(Collection, OrderAfterRemovalAndEnumeratorsKeepTheirList) {
  auto list = Make<cLRDDevices>();
  list->Add(u"5", Device(5));
  list->Add(u"1", Device(1));
  list->Add(u"7", Device(7));
  EXPECT_EQ(Walk(list->get_NewEnum()), (std::vector<int32_t>{5, 1, 7}));
  list->Remove(u"5");
  EXPECT_EQ(Walk(list->get_NewEnum()), (std::vector<int32_t>{1, 7}));
  auto before = list->get_NewEnum();
  list->Clear();
  EXPECT_EQ(list->get_Count(), 0);
  EXPECT_EQ(Walk(before), (std::vector<int32_t>{1, 7})) << "an enumerator goes on walking the old list";
  EXPECT_TRUE(Walk(list->get_NewEnum()).empty());
  // A key is free again after Clear, and must lead to the new device (handle 50), not to the one
  // it held before (handle 5).
  list->Add(u"5", Device(50));
  EXPECT_EQ(list->Item(u"5")->get_DeviceHandle(), 50);
}

}  // namespace
}  // namespace lrd::server
