// The driver frame: entry, AddDevice, the PnP and power paths, and removal.
#include <thread>

#include "loader_harness.h"

namespace loader_test {
namespace {

class FrameTest : public LoaderTest {};

TEST_F(FrameTest, EntryFillsOnlyPnpPowerUnloadAndAddDevice) {
  EXPECT_EQ(driver_.DriverUnload, &LoaderUnload);
  EXPECT_EQ(driver_ext_.AddDevice, &LoaderAddDevice);
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    PDRIVER_DISPATCH expected = major == IRP_MJ_PNP     ? &LoaderDispatchPnp
                                : major == IRP_MJ_POWER ? &LoaderDispatchPower
                                                        : nullptr;
    EXPECT_EQ(driver_.MajorFunction[major], expected) << "major " << major;
  }
}

TEST_F(FrameTest, AddDeviceAttachesAReadyDeviceAboveThePdo) {
  PDEVICE_OBJECT dev = AddDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_NE(dev->Flags & DO_DIRECT_IO, 0u);
  EXPECT_EQ(dev->DeviceType, (ULONG)FILE_DEVICE_UNKNOWN);
  EXPECT_EQ(dev->Characteristics, 0u);
  EXPECT_EQ(dev->StackSize, 2);
  EXPECT_EQ(Ext()->Pdo, tk_lower_device());
  EXPECT_EQ(Ext()->LowerDevice, tk_lower_device());
  EXPECT_EQ(Ext()->IoCount, 1);
  EXPECT_EQ(Ext()->RemovePending, 0);
  EXPECT_EQ(Ext()->RemoveEvent.Type, NotificationEvent);
  EXPECT_EQ(Ext()->RemoveEvent.Signaled, 0);
}

TEST_F(FrameTest, AddDeviceFailuresLeaveNothingAttached) {
  tk_set_create_device_status(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LoaderAddDevice(&driver_, tk_lower_device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(tk_lower_device()->AttachedDevice, nullptr);

  tk_set_create_device_status(STATUS_SUCCESS);
  tk_set_attach_fails(1);
  EXPECT_EQ(LoaderAddDevice(&driver_, tk_lower_device()), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(tk_deleted_count(), 1u);
}

// ---- Start -------------------------------------------------------------------------------

struct StartCase {
  const char *name;
  TkAnswer lower;
  NTSTATUS expected_status;
  ULONG_PTR expected_info;
  bool downloads;
};

class StartTest : public FrameTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, CompletesWithLowerFailureOrDownloadsOnSuccess) {
  const StartCase &c = GetParam();
  AddDevice();
  SetPolicy([&](PIRP, const TkRecord &r, size_t) {
    return r.Stack.MajorFunction == IRP_MJ_PNP ? c.lower : Complete(STATUS_SUCCESS);
  });
  Outcome o = Send(IRP_MJ_PNP, IRP_MN_START_DEVICE);
  EXPECT_EQ(o.returned, c.expected_status);
  EXPECT_EQ(o.status, c.expected_status);
  EXPECT_EQ(o.information, c.expected_info);
  EXPECT_EQ(o.completions, 1);
  EXPECT_EQ(Urbs().empty(), !c.downloads);
  EXPECT_EQ(Ext()->IoCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartTest,
    ::testing::Values(StartCase{"Success", Complete(STATUS_SUCCESS, 5), STATUS_SUCCESS, 0, true},
                      StartCase{"PendThenSuccess", PendCompleted(STATUS_SUCCESS, 5), STATUS_SUCCESS, 0, true},
                      StartCase{"Failure", Complete(STATUS_UNSUCCESSFUL, 7), STATUS_UNSUCCESSFUL, 7, false},
                      StartCase{"PendThenFailure", PendCompleted(STATUS_DEVICE_NOT_CONNECTED, 3),
                                STATUS_DEVICE_NOT_CONNECTED, 3, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Query capabilities ------------------------------------------------------------------

struct CapsCase {
  const char *name;
  USHORT version;
  TkAnswer lower;
  bool expect_surprise_ok;
};

class CapabilitiesTest : public FrameTest, public ::testing::WithParamInterface<CapsCase> {};

// What the lower driver leaves in the capabilities: every field but SurpriseRemovalOK set.
void FillCapabilities(PDEVICE_CAPABILITIES caps) {
  caps->DeviceD1 = 1;
  caps->Removable = 1;
  caps->UniqueID = 1;
  caps->RawDeviceOK = 1;
  caps->WakeFromD3 = 1;
  caps->Address = 0x1234;
  caps->UINumber = 9;
  for (int i = 0; i < 7; ++i) caps->DeviceState[i] = 1 + i % 4;
  caps->D1Latency = 11;
  caps->D3Latency = 33;
}

TEST_P(CapabilitiesTest, SetsSurpriseRemovalOkOnlyForAVersionedSuccess) {
  const CapsCase &c = GetParam();
  AddDevice();
  DEVICE_CAPABILITIES caps;
  std::memset(&caps, 0, sizeof caps);
  caps.Size = sizeof caps;
  caps.Version = c.version;
  DEVICE_CAPABILITIES as_left;
  SetPolicy([&](PIRP irp, const TkRecord &, size_t) {
    FillCapabilities(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
    as_left = caps;
    return c.lower;
  });
  Outcome o = Send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                   [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  ASSERT_EQ(tk_record_count(), 1u);
  EXPECT_EQ(tk_record(0).CapabilitiesVersion, c.version);
  EXPECT_EQ(o.status, c.lower.Status);
  EXPECT_EQ(o.information, c.lower.Information);
  EXPECT_EQ(o.completions, 1);
  if (c.version == 0) EXPECT_EQ(o.returned, c.lower.Kind == TK_COMPLETE ? c.lower.Status : STATUS_PENDING);
  else EXPECT_EQ(o.returned, c.lower.Status);
  DEVICE_CAPABILITIES expected = as_left;
  if (c.expect_surprise_ok) expected.SurpriseRemovalOK = 1;
  EXPECT_EQ(std::memcmp(&caps, &expected, sizeof caps), 0);
  EXPECT_EQ(caps.SurpriseRemovalOK, c.expect_surprise_ok ? 1u : 0u);
  EXPECT_EQ(Ext()->IoCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CapabilitiesTest,
    ::testing::Values(CapsCase{"Version0PassesThrough", 0, Complete(STATUS_SUCCESS, 4), false},
                      CapsCase{"Version0PendingPassesThrough", 0, PendCompleted(STATUS_SUCCESS, 4), false},
                      CapsCase{"Version1Success", 1, Complete(STATUS_SUCCESS, 4), true},
                      CapsCase{"Version1PendingSuccess", 1, PendCompleted(STATUS_SUCCESS, 4), true},
                      CapsCase{"Version1Failure", 1, Complete(STATUS_UNSUCCESSFUL, 0), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Requests passed down ----------------------------------------------------------------

struct PassCase {
  const char *name;
  UCHAR major;
  UCHAR minor;
};

class PassDownTest : public FrameTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassDownTest, ReachesTheLowerDeviceUnchangedAndReturnsItsAnswer) {
  const PassCase &c = GetParam();
  AddDevice();
  SetPolicy([](PIRP, const TkRecord &, size_t) { return Complete(STATUS_NOT_SUPPORTED, 0x55); });
  IO_STACK_LOCATION sent;
  Outcome o = Send(c.major, c.minor, [&](PIO_STACK_LOCATION s) {
    s->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x11);
    s->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(0x22);
    s->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(0x44);
    sent = *s;
  });
  EXPECT_EQ(o.returned, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(o.information, 0x55u);
  EXPECT_EQ(o.completions, 1);
  ASSERT_EQ(tk_record_count(), 1u);
  TkRecord r = tk_record(0);
  EXPECT_EQ(r.Stack.MajorFunction, sent.MajorFunction);
  EXPECT_EQ(r.Stack.MinorFunction, sent.MinorFunction);
  EXPECT_EQ(std::memcmp(&r.Stack.Parameters, &sent.Parameters, sizeof sent.Parameters), 0);
  EXPECT_EQ(r.Stack.CompletionRoutine, nullptr);
  EXPECT_TRUE(Urbs().empty());  // neither a start nor a removal
  EXPECT_EQ(tk_deleted_count(), 0u);
  EXPECT_EQ(Ext()->IoCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PassDownTest,
    ::testing::Values(PassCase{"PowerWithStartMinor", IRP_MJ_POWER, IRP_MN_START_DEVICE},
                      PassCase{"SetPowerSharesRemoveMinor", IRP_MJ_POWER, IRP_MN_SET_POWER},
                      PassCase{"QueryPower", IRP_MJ_POWER, IRP_MN_QUERY_POWER},
                      PassCase{"PnpStop", IRP_MJ_PNP, IRP_MN_STOP_DEVICE},
                      PassCase{"PnpSurpriseRemoval", IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL},
                      PassCase{"PnpQueryRemove", IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Removal -----------------------------------------------------------------------------

TEST_F(FrameTest, RemoveWithNothingInFlightDeletesAndPassesDownAtOnce) {
  AddDevice();
  SetPolicy([](PIRP, const TkRecord &, size_t) { return Complete(STATUS_SUCCESS, 0); });
  // Single-threaded: had the count not reached 0, this would never return.
  Outcome o = Send(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(o.returned, STATUS_SUCCESS);
  EXPECT_EQ(o.completions, 1);
  EXPECT_EQ(tk_detached_count(), 1u);
  EXPECT_EQ(tk_deleted_count(), 1u);
  EXPECT_EQ(tk_records_when_deleted(), 0u);  // deleted before the remove went down
  ASSERT_EQ(tk_record_count(), 1u);
  EXPECT_EQ(tk_record(0).Stack.MinorFunction, IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(tk_lower_device()->AttachedDevice, nullptr);
}

// A remove that arrives while the start request downloads: the held transfer is the point
// where both threads meet.
struct LateCase {
  const char *name;
  UCHAR major;
  UCHAR minor;
};

class RemoveDuringDownloadTest : public FrameTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(RemoveDuringDownloadTest, WaitsForTheStartAndRefusesLateRequests) {
  const LateCase &c = GetParam();
  AddDevice();
  size_t held_at = 0;
  SetPolicy([&](PIRP, const TkRecord &r, size_t index) {
    if (r.HasUrb && held_at == 0) {
      held_at = index;
      return Hold();
    }
    return Complete(STATUS_SUCCESS);
  });
  Outcome start{}, remove{};
  std::thread starter([&] { start = Send(IRP_MJ_PNP, IRP_MN_START_DEVICE); });
  tk_wait_held();
  PDEVICE_OBJECT dev = device_;
  std::thread remover([&] { remove = Send(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {}, dev); });
  tk_wait_blocked_waiters(2);  // the transfer's wait and the remove's wait
  EXPECT_EQ(Ext()->RemovePending, 1);
  EXPECT_EQ(tk_deleted_count(), 0u);

  size_t before = tk_record_count();
  DEVICE_CAPABILITIES caps{};
  caps.Version = 1;
  Outcome late = Send(c.major, c.minor,
                      [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  EXPECT_EQ(late.returned, STATUS_DELETE_PENDING);
  EXPECT_EQ(late.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(late.information, 0u);
  EXPECT_EQ(late.completions, 1);
  EXPECT_EQ(tk_record_count(), before);  // never passed down
  EXPECT_EQ(caps.SurpriseRemovalOK, 0u);

  tk_complete_held(STATUS_SUCCESS, 0);
  starter.join();
  remover.join();
  EXPECT_EQ(start.status, STATUS_SUCCESS);
  EXPECT_EQ(remove.returned, STATUS_SUCCESS);
  std::vector<TkRecord> all = Records();
  ASSERT_GT(all.size(), 2u);
  EXPECT_EQ(all.back().Stack.MinorFunction, IRP_MN_REMOVE_DEVICE);
  EXPECT_FALSE(all.back().HasUrb);
  EXPECT_TRUE(all[all.size() - 2].HasUrb);  // the download ran to its end first
  EXPECT_EQ(tk_records_when_deleted(), all.size() - 1);
  EXPECT_EQ(tk_deleted_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LateRequests, RemoveDuringDownloadTest,
    ::testing::Values(LateCase{"PnpStart", IRP_MJ_PNP, IRP_MN_START_DEVICE},
                      LateCase{"PnpQueryCapabilities", IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES},
                      LateCase{"PnpSurpriseRemoval", IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL},
                      LateCase{"Power", IRP_MJ_POWER, IRP_MN_SET_POWER}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loader_test
