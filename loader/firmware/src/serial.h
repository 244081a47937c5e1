/* The meter's serial number, from the serial memory chip on its I2C bus. */
#ifndef FW_SERIAL_H
#define FW_SERIAL_H

#include "hal.h"

#define FW_SERIAL_MEMORY_DEVICE 0x50
#define FW_SERIAL_MEMORY_ADDRESS 7
#define FW_SERIAL_LENGTH 9

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the 9 raw bytes now. A device that does not answer reads as 0xFF, as the idle
 * bus does. */
void serial_memory_read(u8 *raw9);

/* Keeps the leading run of printable bytes and puts '_' from the first other byte on. */
void serial_number_clean(const u8 *raw9, u8 *out9);

/* Reads the memory and puts the cleaned number into string descriptor 2. */
void serial_number_load(void);

#ifdef __cplusplus
}
#endif

#endif
