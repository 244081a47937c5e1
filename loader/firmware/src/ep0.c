#include "ep0.h"

static FW_XDATA u8 chunk[FW_EP0_PACKET];

void ep0_read_setup(struct fw_setup *setup) {
    u8 raw[8];
    hal_ep0_read_setup(raw);
    setup->request_type = raw[0];
    setup->request = raw[1];
    setup->value = (u16)(raw[2] | ((u16)raw[3] << 8));
    setup->index = (u16)(raw[4] | ((u16)raw[5] << 8));
    setup->length = (u16)(raw[6] | ((u16)raw[7] << 8));
}

void ep0_send_reply(const u8 *data, u16 length, u16 limit) {
    u8 n;
    u16 left;
    if (length > limit)
        length = limit;
    left = length;
    while (left > 0) {
        n = left > FW_EP0_PACKET ? FW_EP0_PACKET : (u8)left;
        hal_ep0_send(data, n);
        data += n;
        left -= n;
    }
    /* Short of what the host asked, only a short packet ends the data stage. */
    if (length < limit && length % FW_EP0_PACKET == 0)
        hal_ep0_send(0, 0);
    hal_ep0_ack();
}

void ep0_memory_write(u16 address, u16 length) {
    u8 n;
    u8 i;
    while (length > 0) {
        n = hal_ep0_receive(chunk);
        if (n == 0)
            break;
        if (n > length)
            n = (u8)length;
        for (i = 0; i < n; ++i)
            hal_xdata_write(address++, chunk[i]);
        length -= n;
    }
    hal_ep0_ack();
}

void ep0_memory_read(u16 address, u16 length) {
    u8 n;
    u8 i;
    while (length > 0) {
        n = length > FW_EP0_PACKET ? FW_EP0_PACKET : (u8)length;
        for (i = 0; i < n; ++i)
            chunk[i] = hal_xdata_read(address++);
        hal_ep0_send(chunk, n);
        length -= n;
    }
    hal_ep0_ack();
}
