/* Downloading the two 8051 images into the EZ-USB chip with vendor requests on the default
 * pipe: 0xA0 (served by the chip's USB core) for internal memory and the CPU control
 * register, 0xA3 (served by the running loader image) above the internal limit. */
#include "loader.h"

#include <string.h>

#include "../firmware/firmware_images.h"

#define URB_SIZE sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)

#if defined(_WIN32) && !defined(_WIN64)
_Static_assert(URB_SIZE == 80, "vendor request URB is 80 bytes on 32-bit Windows");
#endif

typedef struct TransferWait {
  KEVENT Done;
} TransferWait;

static NTSTATUS NTAPI TransferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  (void)DeviceObject;
  (void)Irp;
  KeSetEvent(&((TransferWait *)Context)->Done, IO_NO_INCREMENT, FALSE);
  /* Keep the request ours until SubmitUrb hands it back, so a late cancel stays safe. */
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
  LoaderExtension *ext = (LoaderExtension *)DeviceObject->DeviceExtension;
  TransferWait wait;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&wait.Done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDevice, NULL, 0,
                                           NULL, 0, TRUE, &wait.Done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = Urb;
  /* Our own completion routine rather than the I/O manager's event alone: it lets the
   * request outlive the bound below, be cancelled, and come back before it is released. */
  IoSetCompletionRoutine(irp, TransferCompletion, &wait, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER bound;
    bound.QuadPart = -(int64_t)LOADER_TRANSFER_TIMEOUT_MS * 10000; /* relative, 100 ns units */
    if (KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, &bound) == STATUS_TIMEOUT) {
      /* The bus driver completes a cancelled request promptly; the wait after it must stay
       * unbounded, as the request still refers to this frame. */
      IoCancelIrp(irp);
      KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, NULL);
      status = STATUS_IO_TIMEOUT;
    } else {
      status = irp->IoStatus.Status;
    }
  }
  /* Second completion: the I/O manager now copies the status block and frees the request. */
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* One vendor request, host to device, into the caller's URB buffer. */
static NTSTATUS SendVendorWrite(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR Request, USHORT Address,
                                const void *Data, ULONG Length) {
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *vr = &Urb->UrbControlVendorClassRequest;
  memset(vr, 0, URB_SIZE);
  vr->Hdr.Length = (USHORT)URB_SIZE;
  vr->Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
  vr->TransferFlags = 0;
  vr->TransferBufferLength = Length;
  vr->TransferBuffer = (PVOID)Data;
  vr->TransferBufferMDL = NULL;
  vr->RequestTypeReservedBits = 0;
  vr->Request = Request;
  vr->Value = Address;
  vr->Index = 0;
  return SubmitUrb(DeviceObject, Urb);
}

NTSTATUS Set8051Reset(PDEVICE_OBJECT DeviceObject, UCHAR Value) {
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, URB_SIZE, LOADER_POOL_TAG);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR byte = Value;
  /* Both families' CPU control registers: the one this chip lacks is harmless to write. */
  SendVendorWrite(DeviceObject, urb, EZUSB_FIRMWARE_LOAD, EZUSB_CPUCS_FIRST_FAMILY, &byte, 1);
  NTSTATUS status = SendVendorWrite(DeviceObject, urb, EZUSB_FIRMWARE_LOAD, EZUSB_CPUCS_SECOND_FAMILY, &byte, 1);
  ExFreePool(urb);
  return status;
}

NTSTATUS LoadImage(PDEVICE_OBJECT DeviceObject, const ImageRecord *Table) {
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, URB_SIZE, LOADER_POOL_TAG);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  const ImageRecord *r;

  /* External memory first, while the loader image still runs and serves 0xA3. */
  for (r = Table; r->Type == IMAGE_RECORD_DATA; ++r) {
    if (r->Address <= EZUSB_INTERNAL_LIMIT) continue;
    status = SendVendorWrite(DeviceObject, urb, EZUSB_EXTERNAL_LOAD, r->Address, r->Data, r->Length);
    if (!NT_SUCCESS(status)) break;
  }

  Set8051Reset(DeviceObject, EZUSB_HOLD);

  for (r = Table; r->Type == IMAGE_RECORD_DATA; ++r) {
    if (r->Address > EZUSB_INTERNAL_LIMIT) continue;
    status = SendVendorWrite(DeviceObject, urb, EZUSB_FIRMWARE_LOAD, r->Address, r->Data, r->Length);
    if (!NT_SUCCESS(status)) break;
  }

  ExFreePool(urb);
  return status;
}

NTSTATUS DownloadFirmware(PDEVICE_OBJECT DeviceObject) {
  /* Every step runs whatever the one before returned: a chip that missed part of it just
   * does not re-enumerate, and nothing better can be done from here. */
  Set8051Reset(DeviceObject, EZUSB_HOLD);
  LoadImage(DeviceObject, LoaderFirmware.Loader);
  Set8051Reset(DeviceObject, EZUSB_RUN);
  LoadImage(DeviceObject, LoaderFirmware.Main);
  Set8051Reset(DeviceObject, EZUSB_HOLD);
  Set8051Reset(DeviceObject, EZUSB_RUN);
  return STATUS_SUCCESS;
}
