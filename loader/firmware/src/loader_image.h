/* The loader image: writes the host's data stage into memory, nothing else. */
#ifndef FW_LOADER_IMAGE_H
#define FW_LOADER_IMAGE_H

#ifdef __cplusplus
extern "C" {
#endif

void loader_image_step(void);

#ifdef __cplusplus
}
#endif

#endif
