#include "descriptors.h"

#include "../../../library/meter_identity.h"

#define LO(x) ((u8)((x)&0xFF))
#define HI(x) ((u8)(((x) >> 8) & 0xFF))

const u8 fw_device_descriptor[FW_DEVICE_DESCRIPTOR_LENGTH] = {
    18, 0x01,                   /* length, DEVICE */
    0x00, 0x01,                 /* USB 1.00 */
    0x00, 0x00, 0x00,           /* class given per interface */
    64,                         /* control endpoint packet size */
    LO(LRD_METER_VENDOR_ID), HI(LRD_METER_VENDOR_ID),
    LO(LRD_METER_PRODUCT_ID), HI(LRD_METER_PRODUCT_ID),
    LO(LRD_METER_DEVICE_RELEASE), HI(LRD_METER_DEVICE_RELEASE),
    1, 3, FW_SERIAL_STRING_INDEX, /* manufacturer, product, serial number */
    1,                          /* configurations */
};

const u8 fw_configuration_descriptor[FW_CONFIGURATION_TOTAL_LENGTH] = {
    9, 0x02, LO(FW_CONFIGURATION_TOTAL_LENGTH), HI(FW_CONFIGURATION_TOTAL_LENGTH),
    1,    /* interfaces */
    1,    /* configuration value */
    0,    /* no string */
    0xA0, /* bus-powered, remote wake-up */
    26,   /* 52 mA */
    9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0,
    7, 0x05, LRD_METER_EP_BULK_IN, 0x02, LO(LRD_METER_BULK_PACKET), HI(LRD_METER_BULK_PACKET), 0,
    7, 0x05, LRD_METER_EP_BULK_OUT, 0x02, LO(LRD_METER_BULK_PACKET), HI(LRD_METER_BULK_PACKET), 0,
};

static const u8 string_language[4] = {4, 0x03, 0x09, 0x04};

static const u8 string_manufacturer[2 + 2 * 8] = {
    18, 0x03, 'S', 0, 'o', 0, 'r', 0, 'v', 0, 'a', 0, 'n', 0, 'e', 0, 'x', 0,
};

static const u8 string_product[2 + 2 * 10] = {
    22, 0x03, 'L', 0, 'u', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0, 'n', 0, 'd', 0, 'I', 0, 'I', 0,
};

/* The image's serial string. It is copied into external RAM at start rather than being
 * initialised external data: the start-up code's copy of such data pages external memory
 * through a register that differs between 8051 variants. */
static const u8 serial_string_template[2 + 2 * 9] = {
    20, 0x03, 'S', 0, 'e', 0, 'r', 0, 'i', 0, 'a', 0, 'l', 0, 'n', 0, 'u', 0, 'm', 0,
};

FW_XDATA u8 fw_serial_string[2 + 2 * 9];

void descriptors_init(void) {
    u8 i;
    for (i = 0; i < sizeof serial_string_template; ++i)
        fw_serial_string[i] = serial_string_template[i];
}

const u8 *fw_string_descriptor(u8 index) {
    switch (index) {
    case 0: return string_language;
    case 1: return string_manufacturer;
    case FW_SERIAL_STRING_INDEX: return fw_serial_string;
    case 3: return string_product;
    default: return 0;
    }
}
