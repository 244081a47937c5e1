#include "loader_image.h"

#include "ep0.h"

#define LOADER_REQ_WRITE 0xA3
#define LOADER_VENDOR_OUT 0x40

void loader_image_step(void) {
    struct fw_setup setup;
    if (!hal_setup_arrived())
        return;
    ep0_read_setup(&setup);
    if (setup.request == LOADER_REQ_WRITE && setup.request_type == LOADER_VENDOR_OUT)
        ep0_memory_write(setup.value, setup.length);
    else
        hal_ep0_stall();
}

#ifdef __SDCC
void main(void) {
    hal_usb_init();
    for (;;)
        loader_image_step();
}
#endif
