/* The EZ-USB download as a sequence of vendor writes, written once for every host that
 * loads the chip: the Windows driver (each write a URB to the bus driver) and the Linux
 * loader (each write a control transfer through libusb). Plain C with no kernel header, so
 * either side includes it.
 *
 * Conventions: a status is NTSTATUS-shaped, 32 bits, negative for a failure and 0 or
 * positive for success, so the driver's statuses pass through unchanged; the sequence never
 * looks at a status beyond that sign. */
#ifndef LRDLOAD_EZUSB_DOWNLOAD_H
#define LRDLOAD_EZUSB_DOWNLOAD_H

#include <stdint.h>

#include "../firmware/image_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* EZ-USB download constants. */
#define EZUSB_CPUCS_FIRST_FAMILY 0x7F92
#define EZUSB_CPUCS_SECOND_FAMILY 0xE600
#define EZUSB_HOLD 1
#define EZUSB_RUN 0
#define EZUSB_INTERNAL_LIMIT 0x1B3F
#define EZUSB_FIRMWARE_LOAD 0xA0
#define EZUSB_EXTERNAL_LOAD 0xA3
/* Every write is a vendor request to the device, host to device, with index 0. */
#define EZUSB_REQUEST_TYPE 0x40

/* How long one transfer may stay with the bus before it is cancelled and counted failed;
 * a vendor request to the chip takes milliseconds. */
#define LOADER_TRANSFER_TIMEOUT_MS 5000

typedef int32_t EzusbStatus;
#define EZUSB_SUCCESS ((EzusbStatus)0)
#define EZUSB_OK(s) ((EzusbStatus)(s) >= 0)

/* The download's six steps, in the order EzusbDownloadFirmware runs them. */
typedef enum EzusbStep {
  EZUSB_STEP_HOLD,         /* hold the 8051 */
  EZUSB_STEP_LOADER_IMAGE, /* write the loader image */
  EZUSB_STEP_RUN_LOADER,   /* release it: the loader image serves 0xA3 */
  EZUSB_STEP_MAIN_IMAGE,   /* write the main image */
  EZUSB_STEP_HOLD_AGAIN,   /* hold the 8051 again */
  EZUSB_STEP_RUN_MAIN,     /* release it: the main image re-enumerates as the meter */
  EZUSB_STEP_COUNT
} EzusbStep;

/* Where the writes go. Write is required; the other members may be NULL.
 *
 * Begin/End bracket each Set8051Reset and each LoadImage call (a LoadImage holds the
 * 8051 inside its own bracket, so brackets nest). Whatever Begin hands back in *Scope
 * goes to every Write of that call and to its End: the driver allocates the URB there, one
 * per call. A failing Begin makes that call send nothing and return Begin's status; End is
 * then not called.
 *
 * Write sends one vendor request: EZUSB_REQUEST_TYPE, Request, Value (the 8051 address),
 * index 0 and Length data bytes (1..16), waiting at most LOADER_TRANSFER_TIMEOUT_MS.
 * It returns the transfer's status.
 *
 * Step is told, before each step of EzusbDownloadFirmware, which one begins, so a caller
 * can report what each step sent. */
typedef struct EzusbWriter {
  void *Context;
  EzusbStatus (*Begin)(void *Context, void **Scope);
  EzusbStatus (*Write)(void *Context, void *Scope, uint8_t Request, uint16_t Value, const void *Data,
                       uint32_t Length);
  void (*End)(void *Context, void *Scope);
  void (*Step)(void *Context, EzusbStep Step);
} EzusbWriter;

/* Writes Value to both families' CPU control registers (the one this chip lacks is harmless
 * to write). Returns the second write's status; the first is not examined. */
EzusbStatus EzusbSet8051Reset(const EzusbWriter *Writer, uint8_t Value);

/* Writes the data records of Table, which ends at the first record whose type is not
 * data: those above the internal limit by 0xA3 first (a failure ends that pass), then holds
 * the 8051 (not examined), then those at or below it by 0xA0 (a failure ends the image).
 * Returns the last transfer's status, success when none was sent. */
EzusbStatus EzusbLoadImage(const EzusbWriter *Writer, const ImageRecord *Table);

/* Hold, loader image, run, main image, hold, run: each step runs whatever the one before
 * returned. Always returns success: a chip that missed part of it just does not
 * re-enumerate, and the driver can do nothing better. */
EzusbStatus EzusbDownloadFirmware(const EzusbWriter *Writer, const ImageRecord *LoaderImage,
                                  const ImageRecord *MainImage);

#ifdef __cplusplus
}
#endif

#endif
