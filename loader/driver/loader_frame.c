/* The loader driver's frame: one device object above the bus driver's PDO, Plug and Play and
 * power requests passed down, the firmware download run inside the start request, and a
 * remove that waits until nothing of ours is in flight. */
#include "loader.h"

static LoaderExtension *Extension(PDEVICE_OBJECT DeviceObject) {
  return (LoaderExtension *)DeviceObject->DeviceExtension;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  (void)RegistryPath;
  DriverObject->DriverUnload = LoaderUnload;
  DriverObject->MajorFunction[IRP_MJ_PNP] = LoaderDispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = LoaderDispatchPower;
  DriverObject->DriverExtension->AddDevice = LoaderAddDevice;
  return STATUS_SUCCESS;
}

void NTAPI LoaderUnload(PDRIVER_OBJECT DriverObject) { (void)DriverObject; }

NTSTATUS NTAPI LoaderAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(LoaderExtension), NULL, FILE_DEVICE_UNKNOWN,
                                   0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  device->Flags |= DO_DIRECT_IO;

  LoaderExtension *ext = Extension(device);
  ext->Pdo = PhysicalDeviceObject;
  ext->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
  if (!ext->LowerDevice) {
    /* Without a lower device no request could go anywhere: leave nothing behind. */
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  ext->IoCount = 1;
  KeInitializeEvent(&ext->RemoveEvent, NotificationEvent, FALSE);
  return status;
}

BOOLEAN AcquireIo(PDEVICE_OBJECT DeviceObject) {
  LoaderExtension *ext = Extension(DeviceObject);
  /* Count first, test afterwards: a remove that set the flag is then sure to see us. */
  InterlockedIncrement(&ext->IoCount);
  if (ext->RemovePending) {
    ReleaseIo(DeviceObject);
    return FALSE;
  }
  return TRUE;
}

void ReleaseIo(PDEVICE_OBJECT DeviceObject) {
  LoaderExtension *ext = Extension(DeviceObject);
  if (InterlockedDecrement(&ext->IoCount) == 0) KeSetEvent(&ext->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Extension(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS NTAPI ForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  (void)DeviceObject;
  (void)Irp;
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, ForwardCompletion, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(Extension(DeviceObject)->LowerDevice, Irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  return status;
}

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS StartLoaderDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status = ForwardAndWait(DeviceObject, Irp);
  if (!NT_SUCCESS(status)) return CompleteIrp(Irp, status, Irp->IoStatus.Information);
  /* The chip shows whether it took the firmware by coming back as a meter, or not. */
  DownloadFirmware(DeviceObject);
  return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS RemoveLoaderDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  LoaderExtension *ext = Extension(DeviceObject);
  ext->RemovePending = 1;
  ReleaseIo(DeviceObject); /* this request */
  ReleaseIo(DeviceObject); /* the count held since LoaderAddDevice */
  KeWaitForSingleObject(&ext->RemoveEvent, Executive, KernelMode, FALSE, NULL);

  PDEVICE_OBJECT lower = ext->LowerDevice;
  IoDetachDevice(lower);
  IoDeleteDevice(DeviceObject);
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(lower, Irp);
}

NTSTATUS NTAPI LoaderDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!AcquireIo(DeviceObject)) return CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = StartLoaderDevice(DeviceObject, Irp);
      break;
    case IRP_MN_REMOVE_DEVICE:
      return RemoveLoaderDevice(DeviceObject, Irp);
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps->Version == 0) {
        status = PassDown(DeviceObject, Irp);
        break;
      }
      status = ForwardAndWait(DeviceObject, Irp);
      /* The chip disappears by design when its firmware starts: no surprise dialog. */
      if (NT_SUCCESS(status)) caps->SurpriseRemovalOK = 1;
      status = CompleteIrp(Irp, status, Irp->IoStatus.Information);
      break;
    }
    default:
      status = PassDown(DeviceObject, Irp);
      break;
  }
  ReleaseIo(DeviceObject);
  return status;
}

NTSTATUS NTAPI LoaderDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!AcquireIo(DeviceObject)) return CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
  NTSTATUS status = PassDown(DeviceObject, Irp);
  ReleaseIo(DeviceObject);
  return status;
}
