// The device object's core against a library of the test's own.
#include "fakes.h"
#include "server/core/device.h"
#include "server/core/interface_classes.h"

namespace lrd::server {
namespace {

using testing::FakeLibrary;
using testing::RecordingSink;

// Handle and index differ (3 and 2) so that a mix-up shows: library calls must carry 3 and reports
// 2. The device has not been refreshed yet, so it still counts as off although the fake answers
// that the meter is on.
class DeviceCore : public ::testing::Test {
 protected:
  DeviceCore() : device(Make<cLRDDevice>()), sink(Make<RecordingSink>()) {
    device->put_DeviceEvents(sink);
    device->put_DeviceHandle(3);
    device->put_DeviceIndex(2);
    device->put_SerialNumber(u"0123");
    fake.replies["PWR"] = "1";
    fake.state.PowerState = kTrue;
    fake.state.ProbeType = 1;
    fake.state.Wavelength = 1064;
  }
  FakeLibrary fake;
  Ref<cLRDDevice> device;
  Ref<RecordingSink> sink;
};

TEST(DeviceObject, AFreshObjectHoldsItsInitialValues) {
  auto d = Make<cLRDDevice>();
  // The start value -1 differs from both 0 and 1, so the first refresh can tell a probe type it
  // has not read from one it has.
  EXPECT_EQ(d->get_ProbeType(), -1);
  EXPECT_EQ(d->get_DeviceHandle(), -1);
  EXPECT_EQ(d->get_SerialNumber(), u"");
  EXPECT_EQ(d->get_DeviceIsPresent(), kFalse);
  EXPECT_EQ(d->get_DeviceIndex(), 0);
  EXPECT_EQ(d->get_PowerState(), kFalse);
  EXPECT_EQ(d->get_Wavelength(), 0);
  EXPECT_EQ(d->get_MaxRange(), 0.0);
  EXPECT_EQ(d->get_LastData(), 0.0);
  EXPECT_EQ(d->get_MeterType(), 0);
}

TEST_F(DeviceCore, TheFirstRefreshReportsPowerFaultAndProbeBeforeTheMirrorChanges) {
  fake.state.LastFault = 4;
  std::vector<std::string> seen;
  // Each report comes before its own field changes: PowerOn still sees power 0, and Fault sees
  // power -1 but fault 0. The wavelength is 0 in all three, which shows that the rest of the state
  // is copied after the last report.
  sink->onNotify = [&](const std::string& event) {
    seen.push_back(event + " power=" + std::to_string(device->get_PowerState()) + " fault=" +
                   std::to_string(device->get_LastFault()) + " probe=" + std::to_string(device->get_ProbeType()) +
                   " wavelength=" + std::to_string(device->get_Wavelength()));
  };
  device->RefreshInstrumentState();
  EXPECT_EQ(seen, (std::vector<std::string>{"PowerOn power=0 fault=0 probe=-1 wavelength=0",
                                            "Fault power=-1 fault=0 probe=-1 wavelength=0",
                                            "ProbeAdded power=-1 fault=0 probe=-1 wavelength=0"}));
  EXPECT_EQ(device->get_Wavelength(), 1064);
  EXPECT_EQ(device->get_LastFault(), 4);
  EXPECT_EQ(device->get_ProbeType(), 1);
  EXPECT_EQ(sink->index, 2);
  EXPECT_EQ(sink->serial, u"0123");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"PackagedSendReply(3)", "GetInstrumentState2(3)"}));
}

// The device already counts as off, so the answer 0 is no change. The refresh ends there without
// fetching the state, and the probe type stays at -1.
TEST_F(DeviceCore, AMeterFoundOffGivesNoEventAndNoQuery) {
  fake.replies["PWR"] = "0";
  device->RefreshInstrumentState();
  EXPECT_TRUE(sink->log.empty());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"PackagedSendReply(3)"}));
  EXPECT_EQ(device->get_ProbeType(), -1);
}

TEST_F(DeviceCore, LaterRefreshesReportOnlyWhatChanged) {
  device->RefreshInstrumentState();
  sink->log.clear();
  device->RefreshInstrumentState();
  EXPECT_TRUE(sink->log.empty()) << "nothing changed";

  // The log is not cleared between these two refreshes, so it gathers the fault going from 0 to 3,
  // then from 3 to 0, and after it the probe type going from 1 to 0.
  fake.state.LastFault = 3;
  device->RefreshInstrumentState();
  fake.state.LastFault = 0;
  fake.state.ProbeType = 0;
  device->RefreshInstrumentState();
  EXPECT_EQ(sink->log, (std::vector<std::string>{"data: Fault", "data: Fault", "data: ProbeRemoved"}))
      << "a fault going from 3 to 0 is reported too";

  fake.replies["PWR"] = "0";
  device->RefreshInstrumentState();
  EXPECT_EQ(sink->log.back(), "data: PowerOff");
  EXPECT_EQ(device->get_PowerState(), kFalse);
}

TEST_F(DeviceCore, AFailedQueryLeavesTheMirrorAndNoReplyStopsTheRefresh) {
  // The power comes from the PWR reply and is stored before the state is fetched, so it stays on
  // although the fetch fails; the wavelength comes from the state and stays 0.
  fake.stateResult = LRD_FALSE;
  device->RefreshInstrumentState();
  EXPECT_EQ(sink->log, (std::vector<std::string>{"data: PowerOn"}));
  EXPECT_EQ(device->get_PowerState(), kTrue);
  EXPECT_EQ(device->get_Wavelength(), 0);

  // A second device is needed because the first one already counts as on; here silence must leave
  // the power off and report nothing.
  auto quiet = Make<cLRDDevice>();
  quiet->put_DeviceEvents(sink);
  fake.replies["PWR"] = std::nullopt;
  sink->log.clear();
  quiet->RefreshInstrumentState();
  EXPECT_TRUE(sink->log.empty());
  EXPECT_EQ(quiet->get_PowerState(), kFalse);
}

// The result is false both for a refusal and for silence, so the caller learns only that it has no
// reply to use. The refusal is also reported to the sink; silence is not, and it leaves the
// caller's string untouched.
TEST_F(DeviceCore, TheMetersRefusalIsReportedWithTheCommand) {
  WString reply = u"before";
  fake.replies["XYZ"] = "ERR";
  EXPECT_FALSE(device->SendCommandWithReply(u"XYZ", reply));
  EXPECT_EQ(sink->log, (std::vector<std::string>{
                           "error: An unknown error occurred while attempting to execute the command 'XYZ'"}));
  fake.replies["XYZ"] = "err";
  EXPECT_TRUE(device->SendCommandWithReply(u"XYZ", reply)) << "only ERR in capitals is the refusal";
  EXPECT_EQ(reply, u"err");
  fake.replies["XYZ"] = std::nullopt;
  reply = u"kept";
  EXPECT_FALSE(device->SendCommandWithReply(u"XYZ", reply));
  EXPECT_EQ(reply, u"kept");
  EXPECT_EQ(sink->log.size(), 1u) << "no reply is not reported";
}

TEST_F(DeviceCore, ErrorReportsCarryOnlyTheMessage) {
  device->RefreshInstrumentState();
  // The refresh has just written the device's own number, 0123, into the sink. Another text in its
  // place shows whether the error report writes that field again.
  sink->serial = u"other meter";
  fake.replies["XYZ"] = "ERR";
  WString reply;
  device->SendCommandWithReply(u"XYZ", reply);
  EXPECT_EQ(sink->serial, u"other meter");
}

TEST_F(DeviceCore, ClosingTrapsALibraryFailure) {
  device->CloseAllUSBDeviceDrivers(7);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"CloseDriver(7)"})) << "the argument, not the member";
  EXPECT_TRUE(sink->log.empty());

  // The bindings read this very table, so the change takes effect at the next call. The binding
  // then throws, and the device turns the exception into a report with its own serial number
  // instead of passing it on.
  fake.table.CloseDriver = nullptr;  // the library lacks the entry
  device->CloseAllUSBDeviceDrivers(7);
  EXPECT_EQ(sink->log, (std::vector<std::string>{
                           "error: An error occurred while closing the device driver for meter 0123"}));
}

TEST_F(DeviceCore, DismissAndRestart) {
  // The device still counts as off, yet FLD goes out. RestartBatch does have the guard and is
  // refused until a refresh has found the power on.
  device->DismissFault();
  EXPECT_EQ(fake.commands, (std::vector<std::string>{"FLD"})) << "no power guard";
  device->RestartBatch();
  EXPECT_EQ(sink->log, (std::vector<std::string>{"error: Power is not on"}));
  device->RefreshInstrumentState();
  device->RestartBatch();
  EXPECT_EQ(fake.commands.back(), "RSB");
}

// The answer 1 calls for a PowerOn report, and with no sink the report itself throws. Because it
// comes before the power is stored, the device still counts as off afterwards.
TEST_F(DeviceCore, AReportWithoutASinkIsARuntimeFailure) {
  auto lonely = Make<cLRDDevice>();
  fake.replies["PWR"] = "1";
  try {
    lonely->RefreshInstrumentState();
    ADD_FAILURE() << "reported to nobody";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number, 91);
  }
  EXPECT_EQ(lonely->get_PowerState(), kFalse) << "the operation ended at the report";
}

// Objects of the interface classes can be made and called, but their setters keep nothing and
// their getters give zero or empty values. The probe type is therefore 0 here, not the -1 of a
// fresh cLRDDevice.
TEST(InterfaceClasses, DoNothingAndReadEmpty) {
  auto d = Make<ILRDDevice>();
  d->WavelengthCommand(1064);
  d->ZeroDevice();
  d->put_SerialNumber(u"x");
  EXPECT_EQ(d->get_SerialNumber(), u"");
  EXPECT_EQ(d->get_ProbeType(), 0);
  EXPECT_EQ(d->get_Range(), 0.0);
  EXPECT_EQ(d->get_PowerState(), kFalse);
  auto l = Make<ILRDListener>();
  l->GetUSBDeviceStatusChange();
  EXPECT_EQ(l->get_DeviceHandle(), 0);
  auto e = Make<ILRDDeviceEvents>();
  e->put_CallbackEvent(u"lost");
  EXPECT_EQ(e->get_CallbackEvent(), u"");
}

}  // namespace
}  // namespace lrd::server
