/* The bench controls of the virtual-meter build of Lumorand2Lib: extra exports of that
 * build only, next to the 22 of lrdlib.h, same calling convention. Meters are named by
 * the bench's device ids (the meter present from the start is 1); results are 1 for done
 * and 0 for no such meter. */
#ifndef LRDSIM_VIRTUAL_METER_H
#define LRDSIM_VIRTUAL_METER_H

#include "../../../library/lrdlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new meter with the given 9-character serial memory (NULL: a default one), streaming
 * plausible readings at 10 per second once the host starts its stream. Returns its id. */
LRD_API int32_t LRD_CALL lrdSimPlugMeter(const char* serial);
LRD_API int32_t LRD_CALL lrdSimUnplug(int32_t meter);
LRD_API int32_t LRD_CALL lrdSimSetPower(int32_t meter, int32_t on);
/* probeCode 15 pulls the probe. */
LRD_API int32_t LRD_CALL lrdSimSetProbe(int32_t meter, int32_t probeCode);
LRD_API int32_t LRD_CALL lrdSimSetFault(int32_t meter, int32_t faultCode);
LRD_API int32_t LRD_CALL lrdSimSendOverRange(int32_t meter);
LRD_API int32_t LRD_CALL lrdSimSendAttention(int32_t meter);
LRD_API int32_t LRD_CALL lrdSimMeterCount(void);

#ifdef __cplusplus
}
#endif

#endif
