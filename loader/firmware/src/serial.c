#include "serial.h"

#include "descriptors.h"

void serial_memory_read(u8 *raw9) {
    u8 i;
    if (!hal_i2c_read(FW_SERIAL_MEMORY_DEVICE, FW_SERIAL_MEMORY_ADDRESS, raw9, FW_SERIAL_LENGTH)) {
        for (i = 0; i < FW_SERIAL_LENGTH; ++i)
            raw9[i] = 0xFF;
    }
}

void serial_number_clean(const u8 *raw9, u8 *out9) {
    u8 i;
    u8 printable = 1;
    for (i = 0; i < FW_SERIAL_LENGTH; ++i) {
        if (raw9[i] < 0x20 || raw9[i] > 0x7E)
            printable = 0;
        out9[i] = printable ? raw9[i] : '_';
    }
}

void serial_number_load(void) {
    u8 raw[FW_SERIAL_LENGTH];
    u8 clean[FW_SERIAL_LENGTH];
    u8 i;
    serial_memory_read(raw);
    serial_number_clean(raw, clean);
    for (i = 0; i < FW_SERIAL_LENGTH; ++i) {
        fw_serial_string[2 + 2 * i] = clean[i];
        fw_serial_string[3 + 2 * i] = 0;
    }
}
