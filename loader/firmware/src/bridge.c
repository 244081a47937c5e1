#include "bridge.h"

#include "../../../library/meter_identity.h"

/* Bytes for the host, serial bytes and local replies in the order they arose. */
static FW_XDATA u8 queue[FW_BRIDGE_QUEUE];
static u8 queue_head; /* next byte to send */
static u8 queue_count;
static u8 stream_flag;
static FW_XDATA u8 out_packet[LRD_METER_BULK_PACKET];
static FW_XDATA u8 in_packet[LRD_METER_BULK_PACKET];

static void queue_put(u8 byte) {
    if (queue_count < FW_BRIDGE_QUEUE) {
        queue[(u8)(queue_head + queue_count) % FW_BRIDGE_QUEUE] = byte;
        ++queue_count;
    }
}

static void queue_reply(u8 digit) {
    queue_put(digit);
    queue_put('\r');
    queue_put('\n');
}

static void send_text(const char *text) {
    while (*text)
        hal_serial_put((u8)*text++);
}

static void forward(const u8 *data, u8 length) {
    u8 i;
    for (i = 0; i < length; ++i)
        hal_serial_put(data[i]);
}

void bridge_init(void) {
    queue_head = 0;
    queue_count = 0;
    stream_flag = 0;
}

u8 bridge_stream_flag(void) { return stream_flag; }

u8 bridge_queued(void) { return queue_count; }

void bridge_handle_packet(const u8 *data, u8 length) {
    if (length == 0)
        return;
    switch (data[0]) {
    case 0x02: /* streaming starts */
        stream_flag = 1;
        hal_set_stream_output(0);
        forward(data, length);
        break;
    case 0x03: /* streaming stops */
        stream_flag = 0;
        hal_set_stream_output(1);
        forward(data, length);
        break;
    case 0x04: /* power off; a streaming meter takes no commands */
        if (!stream_flag)
            send_text("PWR0\r\n");
        break;
    case 0x05: /* power state; a meter without power cannot answer itself */
        if (!hal_power_sense())
            queue_reply('0');
        else if (!stream_flag)
            send_text("PWR\r\n");
        break;
    case 0x06: /* power on, then report whether it came */
        if (!hal_power_sense()) {
            hal_set_power_control(1);
            hal_delay_ms(FW_POWER_ON_WAIT_MS);
        }
        queue_reply(hal_power_sense() ? '1' : '0');
        break;
    default:
        forward(data, length);
        break;
    }
}

void bridge_service_out(void) {
    u8 length;
    /* Leave the packet with the chip (the host is held off) until a reply would fit. */
    if (!hal_bulk_out_ready() || FW_BRIDGE_QUEUE - queue_count < 3)
        return;
    length = hal_bulk_out_read(out_packet);
    bridge_handle_packet(out_packet, length);
}

void bridge_service_in(void) {
    u8 n;
    u8 i;
    while (queue_count < FW_BRIDGE_QUEUE && hal_serial_available())
        queue_put(hal_serial_get());
    if (queue_count == 0 || hal_bulk_in_busy())
        return;
    n = queue_count > LRD_METER_BULK_PACKET ? LRD_METER_BULK_PACKET : queue_count;
    for (i = 0; i < n; ++i)
        in_packet[i] = queue[(u8)(queue_head + i) % FW_BRIDGE_QUEUE];
    queue_head = (u8)(queue_head + n) % FW_BRIDGE_QUEUE;
    queue_count -= n;
    hal_bulk_in_arm(in_packet, n);
}
