/* One record of an 8051 image as the driver carries it: an Intel HEX data record (type 0)
 * or the end record (type 1) that closes each table. The layout is fixed at 22 bytes so
 * tables produced by hex2table and the tables in the driver agree. */
#ifndef LRDLOAD_IMAGE_RECORD_H
#define LRDLOAD_IMAGE_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_RECORD_DATA 0
#define IMAGE_RECORD_END 1
#define IMAGE_RECORD_MAX_DATA 16

typedef struct ImageRecord {
  uint8_t Length; /* valid bytes of Data: 1..16 in a data record, 0 in the end record */
  uint8_t Fill0;
  uint16_t Address; /* 8051 address of Data[0] */
  uint8_t Type;
  uint8_t Data[IMAGE_RECORD_MAX_DATA]; /* bytes beyond Length are 0 */
  uint8_t Fill1;
} ImageRecord;

#ifdef __cplusplus
#define IMAGE_RECORD_ASSERT static_assert
#else
#define IMAGE_RECORD_ASSERT _Static_assert
#endif
IMAGE_RECORD_ASSERT(sizeof(ImageRecord) == 22, "ImageRecord is 22 bytes");
IMAGE_RECORD_ASSERT(offsetof(ImageRecord, Address) == 2, "address at offset 2");
IMAGE_RECORD_ASSERT(offsetof(ImageRecord, Type) == 4, "type at offset 4");
IMAGE_RECORD_ASSERT(offsetof(ImageRecord, Data) == 5, "data at offset 5");
IMAGE_RECORD_ASSERT(offsetof(ImageRecord, Fill1) == 21, "fill at offset 21");
#undef IMAGE_RECORD_ASSERT

/* The end record, {length 0, address 0, type 1}. */
#define IMAGE_RECORD_END_MARK {0, 0, 0, IMAGE_RECORD_END, {0}, 0}

#ifdef __cplusplus
}
#endif

#endif
