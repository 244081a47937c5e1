/* The download sequence over the vendor-write seam: request 0xA0 (served by the chip's USB
 * core) for internal memory and the CPU control register, 0xA3 (served by the running
 * loader image) above the internal limit. */
#include "ezusb_download.h"

#include <stddef.h>

static EzusbStatus Begin(const EzusbWriter *Writer, void **Scope) {
  *Scope = NULL;
  return Writer->Begin ? Writer->Begin(Writer->Context, Scope) : EZUSB_SUCCESS;
}

static void End(const EzusbWriter *Writer, void *Scope) {
  if (Writer->End) Writer->End(Writer->Context, Scope);
}

static void Step(const EzusbWriter *Writer, EzusbStep Which) {
  if (Writer->Step) Writer->Step(Writer->Context, Which);
}

EzusbStatus EzusbSet8051Reset(const EzusbWriter *Writer, uint8_t Value) {
  void *scope;
  EzusbStatus status = Begin(Writer, &scope);
  if (!EZUSB_OK(status)) return status;
  uint8_t byte = Value;
  Writer->Write(Writer->Context, scope, EZUSB_FIRMWARE_LOAD, EZUSB_CPUCS_FIRST_FAMILY, &byte, 1);
  status = Writer->Write(Writer->Context, scope, EZUSB_FIRMWARE_LOAD, EZUSB_CPUCS_SECOND_FAMILY, &byte, 1);
  End(Writer, scope);
  return status;
}

EzusbStatus EzusbLoadImage(const EzusbWriter *Writer, const ImageRecord *Table) {
  void *scope;
  EzusbStatus status = Begin(Writer, &scope);
  if (!EZUSB_OK(status)) return status;
  const ImageRecord *r;

  /* External memory first, while the loader image still runs and serves 0xA3. */
  for (r = Table; r->Type == IMAGE_RECORD_DATA; ++r) {
    if (r->Address <= EZUSB_INTERNAL_LIMIT) continue;
    status = Writer->Write(Writer->Context, scope, EZUSB_EXTERNAL_LOAD, r->Address, r->Data, r->Length);
    if (!EZUSB_OK(status)) break;
  }

  EzusbSet8051Reset(Writer, EZUSB_HOLD);

  for (r = Table; r->Type == IMAGE_RECORD_DATA; ++r) {
    if (r->Address > EZUSB_INTERNAL_LIMIT) continue;
    status = Writer->Write(Writer->Context, scope, EZUSB_FIRMWARE_LOAD, r->Address, r->Data, r->Length);
    if (!EZUSB_OK(status)) break;
  }

  End(Writer, scope);
  return status;
}

EzusbStatus EzusbDownloadFirmware(const EzusbWriter *Writer, const ImageRecord *LoaderImage,
                                  const ImageRecord *MainImage) {
  Step(Writer, EZUSB_STEP_HOLD);
  EzusbSet8051Reset(Writer, EZUSB_HOLD);
  Step(Writer, EZUSB_STEP_LOADER_IMAGE);
  EzusbLoadImage(Writer, LoaderImage);
  Step(Writer, EZUSB_STEP_RUN_LOADER);
  EzusbSet8051Reset(Writer, EZUSB_RUN);
  Step(Writer, EZUSB_STEP_MAIN_IMAGE);
  EzusbLoadImage(Writer, MainImage);
  Step(Writer, EZUSB_STEP_HOLD_AGAIN);
  EzusbSet8051Reset(Writer, EZUSB_HOLD);
  Step(Writer, EZUSB_STEP_RUN_MAIN);
  EzusbSet8051Reset(Writer, EZUSB_RUN);
  return EZUSB_SUCCESS;
}
