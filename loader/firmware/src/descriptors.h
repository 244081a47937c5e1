/* The descriptors the main image presents after re-enumeration. */
#ifndef FW_DESCRIPTORS_H
#define FW_DESCRIPTORS_H

#include "hal.h"

#define FW_DEVICE_DESCRIPTOR_LENGTH 18
#define FW_CONFIGURATION_TOTAL_LENGTH 32
#define FW_STRING_COUNT 4
#define FW_SERIAL_STRING_INDEX 2

#ifdef __cplusplus
extern "C" {
#endif

extern const u8 fw_device_descriptor[FW_DEVICE_DESCRIPTOR_LENGTH];
/* Configuration, interface and both endpoints, as GET_DESCRIPTOR returns them together. */
extern const u8 fw_configuration_descriptor[FW_CONFIGURATION_TOTAL_LENGTH];
/* Writable: descriptors_init puts the image's "Serialnum" there, and its 9 characters are
 * replaced at start-up. */
extern FW_XDATA u8 fw_serial_string[2 + 2 * 9];

void descriptors_init(void);

/* The string descriptor with the given index, or 0 when there is none. */
const u8 *fw_string_descriptor(u8 index);

#ifdef __cplusplus
}
#endif

#endif
