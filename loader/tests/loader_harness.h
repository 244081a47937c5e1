// A loader device on top of the test kernel's scripted lower device, and helpers to send it
// requests the way the I/O manager does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "loader.h"
#include "test_kernel.h"

namespace loader_test {

using Policy = std::function<TkAnswer(PIRP, const TkRecord &, size_t)>;

inline TkAnswer Complete(NTSTATUS status, ULONG_PTR info = 0) { return {TK_COMPLETE, status, info}; }
inline TkAnswer PendCompleted(NTSTATUS status, ULONG_PTR info = 0) { return {TK_PEND_COMPLETED, status, info}; }
inline TkAnswer Hold() { return {TK_PEND_HOLD, STATUS_SUCCESS, 0}; }

struct Outcome {
  NTSTATUS returned;
  NTSTATUS status;
  ULONG_PTR information;
  int completions;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tk_reset();
    std::memset(&driver_, 0, sizeof driver_);
    std::memset(&driver_ext_, 0, sizeof driver_ext_);
    driver_.DriverExtension = &driver_ext_;
    ASSERT_EQ(DriverEntry(&driver_, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override { tk_set_policy(nullptr, nullptr); }

  // Adds the loader's device above the lower device; returns it.
  PDEVICE_OBJECT AddDevice() {
    EXPECT_EQ(driver_ext_.AddDevice(&driver_, tk_lower_device()), STATUS_SUCCESS);
    device_ = tk_lower_device()->AttachedDevice;
    return device_;
  }
  LoaderExtension *Ext() const { return static_cast<LoaderExtension *>(device_->DeviceExtension); }

  void SetPolicy(Policy p) {
    policy_ = std::move(p);
    tk_set_policy(&LoaderTest::Trampoline, this);
  }

  // Sends a request with major/minor filled in; `fill` may set parameters first.
  Outcome Send(UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill = {},
               PDEVICE_OBJECT device = nullptr) {
    if (!device) device = device_;
    PIRP irp = tk_new_irp(device->StackSize);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->MinorFunction = minor;
    if (fill) fill(s);
    Outcome o;
    o.returned = IofCallDriver(device, irp);
    o.status = irp->IoStatus.Status;
    o.information = irp->IoStatus.Information;
    o.completions = irp->TkCompletedCount;
    tk_free_irp(irp);
    return o;
  }

  static std::vector<TkRecord> Records() {
    std::vector<TkRecord> v;
    for (size_t i = 0; i < tk_record_count(); ++i) v.push_back(tk_record(i));
    return v;
  }
  static std::vector<TkRecord> Urbs() {
    std::vector<TkRecord> v;
    for (const TkRecord &r : Records())
      if (r.HasUrb) v.push_back(r);
    return v;
  }

  DRIVER_OBJECT driver_;
  DRIVER_EXTENSION driver_ext_;
  PDEVICE_OBJECT device_ = nullptr;

 private:
  static TkAnswer Trampoline(PIRP irp, const TkRecord *rec, size_t index, void *ctx) {
    return static_cast<LoaderTest *>(ctx)->policy_(irp, *rec, index);
  }
  Policy policy_;
};

}  // namespace loader_test
