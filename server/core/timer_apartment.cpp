// The timer seam served by the apartment of the calling thread (the build without COM).
#include "apartment.h"

namespace lrd::server {

Ref<PeriodicTimer> CreateTimer() {
  Apartment* apartment = Apartment::Current();
  if (apartment == nullptr) {
    throw RuntimeError(429, W(kServerName), W("ActiveX component can't create object: no timer on this thread"));
  }
  return apartment->NewTimer();
}

}  // namespace lrd::server
