#include "main_image.h"

#include "bridge.h"
#include "descriptors.h"
#include "requests.h"
#include "serial.h"

void main_image_start(void) {
    hal_init();
    descriptors_init();
    requests_init();
    bridge_init();
    /* Before connecting, so the host never sees the placeholder number after a restart. */
    serial_number_load();
    /* A setup request means the host already talks to this program: nothing to redo. */
    if (!hal_setup_arrived())
        requests_renumerate();
}

void main_image_step(void) {
    struct fw_setup setup;
    if (hal_setup_arrived()) {
        ep0_read_setup(&setup);
        requests_handle(&setup);
    }
    bridge_service_out();
    bridge_service_in();
    requests_apply_power_rule();
}

#ifdef __SDCC
void main(void) {
    main_image_start();
    for (;;)
        main_image_step();
}
#endif
