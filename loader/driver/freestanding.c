/* The compiler's own memcpy/memset for the Windows build (structure copies, the kernel
 * headers' RtlCopyMemory), kept inside the driver so it imports only the routines it calls.
 * Built with -fno-tree-loop-distribute-patterns so these loops do not become calls to
 * themselves. */
#include <stddef.h>

void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  const unsigned char *s = (const unsigned char *)src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}
