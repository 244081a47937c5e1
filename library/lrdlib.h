/* Lumorand2Lib: access to USB laser power and energy meters.
 *
 * Conventions of every export:
 * - Calling convention LRD_CALL (stdcall on 32-bit Windows, where the exports carry the
 *   decorated names "_" name "@" argument-bytes; the platform default elsewhere).
 * - A meter is addressed by its device number 0..126: its position among the present
 *   devices of the meter driver's class. The list of status changes
 *   (lrdLibGetStatusChangeList) says which numbers are meters.
 * - Results are 16-bit statuses, LRD_TRUE (-1) for success or true and LRD_FALSE (0)
 *   for failure or false, unless the export says otherwise. Callers look at 16 bits.
 * - Every per-meter export checks the device number and that the meter is open before
 *   it touches anything; otherwise it returns its failure value and changes nothing.
 * - Texts are 8-bit and NUL-terminated. Lengths and counts passed by reference are
 *   16-bit signed: in, the capacity of the caller's buffer; out, what was written.
 * - The caller owns every buffer and record it passes; the library keeps no pointer to
 *   them after the call. The library owns every open meter's resources from
 *   lrdLibOpenDriver to lrdLibCloseDriver.
 * - Any thread may call any export. Do not close or reopen a meter while another of
 *   your threads still uses its number.
 */
#ifndef LRDLIB_H
#define LRDLIB_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define LRD_CALL __stdcall
#else
#define LRD_CALL
#endif

#if defined(LRD_BUILDING_LIBRARY)
#if defined(_WIN32)
#define LRD_API
#else
#define LRD_API __attribute__((visibility("default")))
#endif
#else
#define LRD_API
#endif

#ifdef __cplusplus
#define LRD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LRD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define LRD_TRUE ((int16_t)-1)
#define LRD_FALSE ((int16_t)0)
/* lrdLibSendCommand's results for the bracket switch words "ini1" and "ini0". */
#define LRD_BRACKET_SUPPRESSED ((int16_t)-2)
#define LRD_BRACKET_RESTORED ((int16_t)-3)

#define LRD_DEVICE_COUNT 127
/* Room a status change list needs: 127 changes and the end mark. */
#define LRD_STATUS_LIST_CAPACITY 128

/* lrdLibGetZeroReply */
#define LRD_ZERO_NO_REPLY 0
#define LRD_ZERO_OK 1
#define LRD_ZERO_FAILED 2

/* Bit patterns of DataPacket.Value that are markers, not measurements. */
#define LRD_VALUE_ATTENTION 0xFF800001u
#define LRD_VALUE_OVERRANGE 0x7F800001u
#define LRD_VALUE_DROPPED 0x7FC00000u

typedef struct DataPacket {
  float Value;
  uint32_t Aux;
} DataPacket;

typedef struct StatusChange {
  int16_t DeviceNumber; /* -1 marks the end of the list */
  int16_t DeviceIndex;  /* stays the same from a meter's arrival to its removal */
  int16_t Attached;     /* 1 arrival, 0 removal */
} StatusChange;

/* Flags are -1 true, 0 false; enumerations 0 for a word not recognised; the Reserved
 * fields are gaps that hold 0. */
typedef struct InstrumentState {
  int16_t ProbeType;
  int16_t MeterType;
  int16_t LastFault;
  int16_t StatisticsMode;
  int16_t BatchRestartMode;
  int16_t Reserved10;
  int32_t BatchSizeSeconds;
  int32_t BatchSizePulses;
  int32_t Wavelength;
  int32_t MinWavelength;
  int32_t MaxWavelength;
  int16_t AreaCorrectionEnabled;
  int16_t Reserved34;
  float AreaCorrectionDiameter;
  int16_t AverageModeEnabled;
  int16_t AverageWindowSizeSeconds;
  int16_t AverageWindowSizePulses;
  int16_t AttenuationCorrectionModeEnabled;
  float AttenuationCorrectionFactor;
  int16_t TriggerLevel;
  int16_t MeasurementMode;
  int16_t AutoRangingEnabled;
  int16_t Reserved58;
  float Range;
  float MinRange;
  float MaxRange;
  int16_t SpeedupDigitalDisplay;
  int16_t SpeedupHostData;
  int16_t SpeedupAnalogOutput;
  int16_t SpeedupMeter;
  int16_t AnalogOutFullscaleVoltage;
  int16_t PowerState;
  int16_t Backlight;
  int16_t HertzMode;
  int16_t HoldMode;
  int16_t Reserved90;
} InstrumentState;

/* The same settings with reals as doubles, packed to 4 bytes: the layout automation
 * clients read. */
#pragma pack(push, 4)
typedef struct InstrumentState2 {
  int16_t ProbeType;
  int16_t MeterType;
  int16_t LastFault;
  int16_t StatisticsMode;
  int16_t BatchRestartMode;
  int16_t Reserved10;
  int32_t BatchSizeSeconds;
  int32_t BatchSizePulses;
  int32_t Wavelength;
  int32_t MinWavelength;
  int32_t MaxWavelength;
  int16_t AreaCorrectionEnabled;
  int16_t Reserved34;
  double AreaCorrectionDiameter;
  int16_t AverageModeEnabled;
  int16_t AverageWindowSizeSeconds;
  int16_t AverageWindowSizePulses;
  int16_t AttenuationCorrectionModeEnabled;
  double AttenuationCorrectionFactor;
  int16_t TriggerLevel;
  int16_t MeasurementMode;
  int16_t AutoRangingEnabled;
  int16_t Reserved66;
  double Range;
  double MinRange;
  double MaxRange;
  int16_t SpeedupDigitalDisplay;
  int16_t SpeedupHostData;
  int16_t SpeedupAnalogOutput;
  int16_t SpeedupMeter;
  int16_t AnalogOutFullscaleVoltage;
  int16_t PowerState;
  int16_t Backlight;
  int16_t HertzMode;
  int16_t HoldMode;
  int16_t Reserved110;
} InstrumentState2;
#pragma pack(pop)

#define LRD_CHECK_FIELD(type, field, offset) \
  LRD_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

LRD_STATIC_ASSERT(sizeof(DataPacket) == 8, "DataPacket size");
LRD_CHECK_FIELD(DataPacket, Value, 0);
LRD_CHECK_FIELD(DataPacket, Aux, 4);

LRD_STATIC_ASSERT(sizeof(StatusChange) == 6, "StatusChange size");
LRD_CHECK_FIELD(StatusChange, DeviceNumber, 0);
LRD_CHECK_FIELD(StatusChange, DeviceIndex, 2);
LRD_CHECK_FIELD(StatusChange, Attached, 4);

#define LRD_CHECK_STATE_COMMON(type)                 \
  LRD_CHECK_FIELD(type, ProbeType, 0);               \
  LRD_CHECK_FIELD(type, MeterType, 2);               \
  LRD_CHECK_FIELD(type, LastFault, 4);               \
  LRD_CHECK_FIELD(type, StatisticsMode, 6);          \
  LRD_CHECK_FIELD(type, BatchRestartMode, 8);        \
  LRD_CHECK_FIELD(type, BatchSizeSeconds, 12);       \
  LRD_CHECK_FIELD(type, BatchSizePulses, 16);        \
  LRD_CHECK_FIELD(type, Wavelength, 20);             \
  LRD_CHECK_FIELD(type, MinWavelength, 24);          \
  LRD_CHECK_FIELD(type, MaxWavelength, 28);          \
  LRD_CHECK_FIELD(type, AreaCorrectionEnabled, 32);  \
  LRD_CHECK_FIELD(type, AreaCorrectionDiameter, 36)

LRD_STATIC_ASSERT(sizeof(InstrumentState) == 92, "InstrumentState size");
LRD_CHECK_STATE_COMMON(InstrumentState);
LRD_CHECK_FIELD(InstrumentState, AverageModeEnabled, 40);
LRD_CHECK_FIELD(InstrumentState, AverageWindowSizeSeconds, 42);
LRD_CHECK_FIELD(InstrumentState, AverageWindowSizePulses, 44);
LRD_CHECK_FIELD(InstrumentState, AttenuationCorrectionModeEnabled, 46);
LRD_CHECK_FIELD(InstrumentState, AttenuationCorrectionFactor, 48);
LRD_CHECK_FIELD(InstrumentState, TriggerLevel, 52);
LRD_CHECK_FIELD(InstrumentState, MeasurementMode, 54);
LRD_CHECK_FIELD(InstrumentState, AutoRangingEnabled, 56);
LRD_CHECK_FIELD(InstrumentState, Range, 60);
LRD_CHECK_FIELD(InstrumentState, MinRange, 64);
LRD_CHECK_FIELD(InstrumentState, MaxRange, 68);
LRD_CHECK_FIELD(InstrumentState, SpeedupDigitalDisplay, 72);
LRD_CHECK_FIELD(InstrumentState, SpeedupHostData, 74);
LRD_CHECK_FIELD(InstrumentState, SpeedupAnalogOutput, 76);
LRD_CHECK_FIELD(InstrumentState, SpeedupMeter, 78);
LRD_CHECK_FIELD(InstrumentState, AnalogOutFullscaleVoltage, 80);
LRD_CHECK_FIELD(InstrumentState, PowerState, 82);
LRD_CHECK_FIELD(InstrumentState, Backlight, 84);
LRD_CHECK_FIELD(InstrumentState, HertzMode, 86);
LRD_CHECK_FIELD(InstrumentState, HoldMode, 88);

LRD_STATIC_ASSERT(sizeof(InstrumentState2) == 112, "InstrumentState2 size");
LRD_CHECK_STATE_COMMON(InstrumentState2);
LRD_CHECK_FIELD(InstrumentState2, AverageModeEnabled, 44);
LRD_CHECK_FIELD(InstrumentState2, AverageWindowSizeSeconds, 46);
LRD_CHECK_FIELD(InstrumentState2, AverageWindowSizePulses, 48);
LRD_CHECK_FIELD(InstrumentState2, AttenuationCorrectionModeEnabled, 50);
LRD_CHECK_FIELD(InstrumentState2, AttenuationCorrectionFactor, 52);
LRD_CHECK_FIELD(InstrumentState2, TriggerLevel, 60);
LRD_CHECK_FIELD(InstrumentState2, MeasurementMode, 62);
LRD_CHECK_FIELD(InstrumentState2, AutoRangingEnabled, 64);
LRD_CHECK_FIELD(InstrumentState2, Range, 68);
LRD_CHECK_FIELD(InstrumentState2, MinRange, 76);
LRD_CHECK_FIELD(InstrumentState2, MaxRange, 84);
LRD_CHECK_FIELD(InstrumentState2, SpeedupDigitalDisplay, 92);
LRD_CHECK_FIELD(InstrumentState2, SpeedupHostData, 94);
LRD_CHECK_FIELD(InstrumentState2, SpeedupAnalogOutput, 96);
LRD_CHECK_FIELD(InstrumentState2, SpeedupMeter, 98);
LRD_CHECK_FIELD(InstrumentState2, AnalogOutFullscaleVoltage, 100);
LRD_CHECK_FIELD(InstrumentState2, PowerState, 102);
LRD_CHECK_FIELD(InstrumentState2, Backlight, 104);
LRD_CHECK_FIELD(InstrumentState2, HertzMode, 106);
LRD_CHECK_FIELD(InstrumentState2, HoldMode, 108);

/* The 22 exports, in ordinal order. */
LRD_API int16_t LRD_CALL lrdLibCloseDriver(int32_t deviceNumber);
LRD_API void LRD_CALL lrdLibCopyBufferToDataPacket(DataPacket* destination, const uint8_t* source);
LRD_API int16_t LRD_CALL lrdLibDataPacketIsAttention(const DataPacket* packet);
LRD_API int16_t LRD_CALL lrdLibDataPacketIsOverrange(const DataPacket* packet);
LRD_API int16_t LRD_CALL lrdLibDataWasDropped(const DataPacket* packet);
LRD_API int32_t LRD_CALL lrdLibDeInit(void);
LRD_API void LRD_CALL lrdLibFlush(int32_t deviceNumber);
LRD_API int16_t LRD_CALL lrdLibGetData(int32_t deviceNumber, DataPacket* packets, int16_t* count);
LRD_API int16_t LRD_CALL lrdLibGetDataCount(int32_t deviceNumber, int16_t* count);
LRD_API int16_t LRD_CALL lrdLibGetInstrumentState2(int32_t deviceNumber, InstrumentState2* state);
LRD_API int16_t LRD_CALL lrdLibGetInstrumentState(int32_t deviceNumber, InstrumentState* state);
LRD_API int16_t LRD_CALL lrdLibGetSerialNumber(int32_t deviceNumber, char* buffer, int16_t* length);
LRD_API int16_t LRD_CALL lrdLibGetStatusChangeList(StatusChange* list);
LRD_API int16_t LRD_CALL lrdLibGetString(int32_t deviceNumber, char* buffer, int16_t* length);
LRD_API int16_t LRD_CALL lrdLibGetZeroReply(int32_t deviceNumber);
LRD_API int32_t LRD_CALL lrdLibInit(void);
LRD_API int32_t LRD_CALL lrdLibOpenDriver(int32_t deviceNumber);
LRD_API int16_t LRD_CALL lrdLibPackagedSendReply(int32_t deviceNumber, const char* command, char* reply,
                                                 int16_t* length);
LRD_API int16_t LRD_CALL lrdLibPutSerialNumber(int32_t deviceNumber, const char* text, int32_t length);
LRD_API int16_t LRD_CALL lrdLibSendCommand(int32_t deviceNumber, const char* command);
LRD_API int16_t LRD_CALL lrdLibSync(int32_t deviceNumber);
LRD_API int16_t LRD_CALL lrdLibZeroStart(int32_t deviceNumber);

#ifdef __cplusplus
}
#endif

#endif /* LRDLIB_H */
