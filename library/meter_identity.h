/* The USB identity of a meter running the interface firmware. Shared by the library's
 * meter watch, the virtual bench and the firmware, so the three can never disagree.
 *
 * 0x1209 / 0x0001 is a pair reserved for testing; a product ships with the pair assigned
 * to it. Plain C: the 8051 firmware includes it too. */
#ifndef LRD_METER_IDENTITY_H
#define LRD_METER_IDENTITY_H

#define LRD_METER_VENDOR_ID 0x1209
#define LRD_METER_PRODUCT_ID 0x0001
#define LRD_METER_DEVICE_RELEASE 0x0001

#define LRD_METER_EP_BULK_IN 0x82
#define LRD_METER_EP_BULK_OUT 0x02
#define LRD_METER_BULK_PACKET 64

#define LRD_METER_SERIAL_LENGTH 9

#endif
