/* PLACEHOLDER images. They stand in for the real loader and main 8051 programs until those
 * exist: a few records shaped like the real ones (short and full records, not sorted by
 * address, all within internal memory), so the download can be built and exercised. A chip
 * given these does nothing useful. Replace this file with hex2table output of the real
 * images and adjust the record counts in firmware_images.h. */
#include "firmware_images.h"

const FirmwareImages LoaderFirmware = {
    .Main =
        {
            {3, 0, 0x0000, IMAGE_RECORD_DATA, {0x02, 0x00, 0x80}, 0},
            {16, 0, 0x0100, IMAGE_RECORD_DATA,
             {0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03}, 0},
            {2, 0, 0x0110, IMAGE_RECORD_DATA, {0x02, 0x01}, 0},
            {16, 0, 0x0080, IMAGE_RECORD_DATA,
             {0x75, 0x81, 0x5F, 0x90, 0x7F, 0x9C, 0x74, 0x30, 0xF0, 0x90, 0x7F, 0x96, 0xE4, 0xF0, 0x80, 0xFE}, 0},
            {3, 0, 0x0033, IMAGE_RECORD_DATA, {0x02, 0x00, 0x80}, 0},
            IMAGE_RECORD_END_MARK,
        },
    .Loader =
        {
            {3, 0, 0x0000, IMAGE_RECORD_DATA, {0x02, 0x00, 0x40}, 0},
            {16, 0, 0x0040, IMAGE_RECORD_DATA,
             {0x75, 0x81, 0x3F, 0x90, 0x7F, 0xAB, 0x74, 0x01, 0xF0, 0x90, 0x7F, 0xAE, 0x74, 0x01, 0xF0, 0xD2}, 0},
            {5, 0, 0x0050, IMAGE_RECORD_DATA, {0xAF, 0x80, 0xFE, 0x32, 0x00}, 0},
            IMAGE_RECORD_END_MARK,
        },
};
