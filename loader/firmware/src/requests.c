#include "requests.h"

#include "descriptors.h"
#include "serial.h"

#define DIR_IN 0x80
#define TYPE_MASK 0x60
#define TYPE_STANDARD 0x00
#define TYPE_VENDOR 0x40

#define GET_STATUS 0x00
#define CLEAR_FEATURE 0x01
#define SET_FEATURE 0x03
#define GET_DESCRIPTOR 0x06
#define GET_CONFIGURATION 0x08
#define SET_CONFIGURATION 0x09
#define GET_INTERFACE 0x0A
#define SET_INTERFACE 0x0B

#define DESC_DEVICE 1
#define DESC_CONFIGURATION 2
#define DESC_STRING 3

static u8 open_count;
static u8 configuration;
static FW_XDATA u8 reply[FW_SERIAL_LENGTH];

void requests_init(void) {
    open_count = 0;
    configuration = 0;
}

u8 requests_open_count(void) { return open_count; }

void requests_renumerate(void) {
    hal_disconnect();
    hal_delay_ms(FW_RENUMERATE_WAIT_MS);
    hal_connect();
}

void requests_apply_power_rule(void) {
    hal_set_power_control(open_count != 0 ? hal_power_sense() : 0);
}

static void get_descriptor(const struct fw_setup *setup) {
    const u8 *descriptor = 0;
    u16 length = 0;
    switch (setup->value >> 8) {
    case DESC_DEVICE:
        descriptor = fw_device_descriptor;
        length = FW_DEVICE_DESCRIPTOR_LENGTH;
        break;
    case DESC_CONFIGURATION:
        if ((setup->value & 0xFF) == 0) {
            descriptor = fw_configuration_descriptor;
            length = FW_CONFIGURATION_TOTAL_LENGTH;
        }
        break;
    case DESC_STRING:
        descriptor = fw_string_descriptor((u8)(setup->value & 0xFF));
        if (descriptor)
            length = descriptor[0];
        break;
    default:
        break;
    }
    if (descriptor)
        ep0_send_reply(descriptor, length, setup->length);
    else
        hal_ep0_stall();
}

static void standard_request(const struct fw_setup *setup) {
    switch (setup->request) {
    case GET_DESCRIPTOR:
        get_descriptor(setup);
        break;
    case SET_CONFIGURATION:
        if (setup->value > 1) {
            hal_ep0_stall();
            return;
        }
        configuration = (u8)setup->value;
        hal_ep0_ack();
        break;
    case GET_CONFIGURATION:
        ep0_send_reply(&configuration, 1, setup->length);
        break;
    case GET_STATUS:
        reply[0] = 0;
        reply[1] = 0;
        ep0_send_reply(reply, 2, setup->length);
        break;
    case GET_INTERFACE:
        reply[0] = 0;
        ep0_send_reply(reply, 1, setup->length);
        break;
    case SET_INTERFACE:
        if (setup->value != 0 || setup->index != 0)
            hal_ep0_stall();
        else
            hal_ep0_ack();
        break;
    case CLEAR_FEATURE:
    case SET_FEATURE:
        hal_ep0_ack();
        break;
    default:
        hal_ep0_stall();
        break;
    }
}

static void vendor_request(const struct fw_setup *setup) {
    switch (setup->request) {
    case FW_REQ_SERIAL_MEMORY:
        serial_memory_read(reply);
        ep0_send_reply(reply, FW_SERIAL_LENGTH, setup->length);
        break;
    case FW_REQ_OPEN:
        if (open_count != 255)
            ++open_count;
        hal_ep0_ack();
        break;
    case FW_REQ_CLOSE:
        if (open_count != 0)
            --open_count;
        hal_ep0_ack();
        break;
    case FW_REQ_MEMORY_A2:
    case FW_REQ_MEMORY_A3:
        if (setup->request_type & DIR_IN)
            ep0_memory_read(setup->value, setup->length);
        else
            ep0_memory_write(setup->value, setup->length);
        break;
    case FW_REQ_CPUCS:
        reply[0] = hal_cpucs_read();
        ep0_send_reply(reply, 1, setup->length);
        break;
    case FW_REQ_RESTART:
        reply[0] = FW_RESTART_ANSWER;
        /* The answer and the status stage go out before the chip leaves the bus. */
        ep0_send_reply(reply, 1, setup->length);
        hal_delay_ms(FW_RESTART_WAIT_MS);
        requests_renumerate();
        break;
    default:
        hal_ep0_stall();
        break;
    }
}

void requests_handle(const struct fw_setup *setup) {
    switch (setup->request_type & TYPE_MASK) {
    case TYPE_STANDARD:
        standard_request(setup);
        break;
    case TYPE_VENDOR:
        vendor_request(setup);
        break;
    default:
        hal_ep0_stall();
        break;
    }
}
