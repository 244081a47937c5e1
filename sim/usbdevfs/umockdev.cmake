# Whether the bench can be served to libusb as usbdevfs nodes (sim/usbdevfs): umockdev with
# its preload library, and libusb. Sets LRD_HAVE_UMOCKDEV, also in the cache so directories
# configured before sim see it from the second configure on; a directory that needs it on the
# first run includes this file itself (it is evaluated once).
include_guard(GLOBAL)

set(LRD_HAVE_UMOCKDEV OFF)
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(LRD_UMOCKDEV QUIET IMPORTED_TARGET GLOBAL umockdev-1.0)
    pkg_check_modules(LRD_USBDEVFS_LIBUSB QUIET IMPORTED_TARGET GLOBAL libusb-1.0)
  endif()
  find_library(LRD_UMOCKDEV_PRELOAD umockdev-preload)
  if(LRD_UMOCKDEV_FOUND AND LRD_USBDEVFS_LIBUSB_FOUND AND LRD_UMOCKDEV_PRELOAD)
    set(LRD_HAVE_UMOCKDEV ON)
  else()
    message(STATUS "umockdev, its preload library or libusb not found: sim/usbdevfs is not built")
  endif()
endif()
# ThreadSanitizer cannot see the synchronisation inside GLib (its locks are futexes of its
# own, uninstrumented): hand-overs inside umockdev and its worker thread read as races, and
# ignoring those libraries drops the edges the rest relies on. The testbed is left out of
# that build.
if(LRD_HAVE_UMOCKDEV AND LRD_SANITIZE MATCHES "thread")
  set(LRD_HAVE_UMOCKDEV OFF)
  message(STATUS "sim/usbdevfs is not built under ThreadSanitizer (GLib is not instrumented)")
endif()
set(LRD_HAVE_UMOCKDEV ${LRD_HAVE_UMOCKDEV} CACHE INTERNAL "sim/usbdevfs is built (umockdev and libusb found)")
