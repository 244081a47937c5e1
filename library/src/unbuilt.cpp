// Exports whose behaviour is not there yet: each answers with its failure value, as for
// a meter that is not open.
#include "../lrdlib.h"

extern "C" {
LRD_API int16_t LRD_CALL lrdLibGetInstrumentState2(int32_t, InstrumentState2*) { return LRD_FALSE; }
LRD_API int16_t LRD_CALL lrdLibGetInstrumentState(int32_t, InstrumentState*) { return LRD_FALSE; }
LRD_API int16_t LRD_CALL lrdLibGetSerialNumber(int32_t, char*, int16_t*) { return LRD_FALSE; }
LRD_API int16_t LRD_CALL lrdLibGetZeroReply(int32_t) { return LRD_ZERO_NO_REPLY; }
LRD_API int16_t LRD_CALL lrdLibPutSerialNumber(int32_t, const char*, int32_t) { return LRD_FALSE; }
LRD_API int16_t LRD_CALL lrdLibZeroStart(int32_t) { return LRD_TRUE; }
}
