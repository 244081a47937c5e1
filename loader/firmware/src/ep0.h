/* Control-endpoint helpers shared by the main and the loader image. */
#ifndef FW_EP0_H
#define FW_EP0_H

#include "hal.h"

#define FW_EP0_PACKET 64

struct fw_setup {
    u8 request_type;
    u8 request;
    u16 value;
    u16 index;
    u16 length;
};

#ifdef __cplusplus
extern "C" {
#endif

void ep0_read_setup(struct fw_setup *setup);
/* Sends up to `limit` bytes of data in packets of 64, with a closing empty packet when
 * the host asked for more and the last packet was full; then completes the status stage. */
void ep0_send_reply(const u8 *data, u16 length, u16 limit);
/* Memory requests (0xA0 style): the address is the setup's value, the data stage the bytes. */
void ep0_memory_write(u16 address, u16 length);
void ep0_memory_read(u16 address, u16 length);

#ifdef __cplusplus
}
#endif

#endif
