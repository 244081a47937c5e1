/* The chief header must compile as C for C clients; the checks in it run at compile time. */
#include "library/lrdlib.h"

int lrdHeaderCompilesAsC(void) { return (int)sizeof(InstrumentState2); }
