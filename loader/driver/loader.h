/* The loader driver's routines and device extension. Exposed in a header so the host tests
 * can drive each routine on its own. */
#ifndef LRDLOAD_LOADER_H
#define LRDLOAD_LOADER_H

#include "../kernel/kernel.h"
#include "../firmware/image_record.h"
#include "ezusb_download.h" /* the download constants and LOADER_TRANSFER_TIMEOUT_MS */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LoaderExtension {
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT LowerDevice;
  volatile LONG IoCount; /* requests in progress plus one held from AddDevice to remove */
  KEVENT RemoveEvent;
  UCHAR RemovePending;
} LoaderExtension;

/* "Wdm " as it lies in memory. */
#define LOADER_POOL_TAG 0x206D6457u

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI LoaderAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS NTAPI LoaderDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI LoaderDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void NTAPI LoaderUnload(PDRIVER_OBJECT DriverObject);

BOOLEAN AcquireIo(PDEVICE_OBJECT DeviceObject);
void ReleaseIo(PDEVICE_OBJECT DeviceObject);
NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
NTSTATUS StartLoaderDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RemoveLoaderDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS DownloadFirmware(PDEVICE_OBJECT DeviceObject);
NTSTATUS Set8051Reset(PDEVICE_OBJECT DeviceObject, UCHAR Value);
NTSTATUS LoadImage(PDEVICE_OBJECT DeviceObject, const ImageRecord *Table);
NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb);

#ifdef __cplusplus
}
#endif

#endif
