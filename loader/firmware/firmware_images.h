/* The two 8051 images the driver downloads, laid out as one block of initialised data: the
 * main table first, the loader table after it, starting on the next 16-byte boundary. */
#ifndef LRDLOAD_FIRMWARE_IMAGES_H
#define LRDLOAD_FIRMWARE_IMAGES_H

#include "image_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MAIN_IMAGE_RECORDS and LOADER_IMAGE_RECORDS: generated with the tables. */
#include "firmware_image_counts.h"

#ifdef __cplusplus
#define FIRMWARE_TABLE_ALIGN alignas(16)
#else
#define FIRMWARE_TABLE_ALIGN _Alignas(16)
#endif

typedef struct FirmwareImages {
  ImageRecord Main[MAIN_IMAGE_RECORDS];
  FIRMWARE_TABLE_ALIGN ImageRecord Loader[LOADER_IMAGE_RECORDS];
} FirmwareImages;

extern const FirmwareImages LoaderFirmware;

#ifdef __cplusplus
}
#endif

#endif
