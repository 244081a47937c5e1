/* The one kernel header the driver includes: the real kernel when built for Windows, our
 * own test kernel when the driver's C is built natively for host tests. */
#ifndef LRDLOAD_KERNEL_H
#define LRDLOAD_KERNEL_H

#ifdef _WIN32
#include <ddk/wdm.h>
#include <usb.h>
#include <usbioctl.h>
#else
#include "test_kernel.h"
#endif

#endif
