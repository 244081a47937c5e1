/* The main image: the meter interface. main() on the chip is start then step forever;
 * the host tests call the two themselves. */
#ifndef FW_MAIN_IMAGE_H
#define FW_MAIN_IMAGE_H

#ifdef __cplusplus
extern "C" {
#endif

void main_image_start(void);
void main_image_step(void);

#ifdef __cplusplus
}
#endif

#endif
