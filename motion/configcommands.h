// The command objects behind the configuration parts: the board part's
// initialisation, the per-axis settings download from the configuration
// store and the board parameters (CBoardPartCommands,
// CBoardConfigCommands), the axis and stepper outputs (CAxisCommands), the
// encoders and trigger outputs (CEncoderCommands), stiction compensation
// (CStictionCommands) and the analog channels (CAnalogCommands).
//
// They follow the conventions of boardcommands.h: every result is stored
// in the error slot and an operation stops at the first one that is not 0.
// A value that arrives as a double and travels as an integer is checked
// before it is converted: NaN, the infinities and values outside the
// integer's range are refused with -70078 and nothing is sent.
#pragma once

#include "motion/boardcommands.h"
#include "qxtypes.h"

// One settings section of one axis, as callers exchange it.
struct AxisSettingsSection {
    uInt32 mUnused;
    int32 mP0;
    int32 mP1;
    int32 mP2;
    int32 mP3;
    int32 mP4;
    float64 mP6;
    float64 mP7;
    float64 mP5;
    float64 mP8;
    int32 mP10;
    float64 mP11;
    float64 mP9;
    int32 mP12;
    int32 mP13;
};

// The configuration store's attribute queries; a missing store answers
// -70038.
int32 MotionStoreInt(uInt32 board, uInt32 resource, uInt32 attribute, uInt32* out);
int32 MotionStoreReal(uInt32 board, uInt32 resource, uInt32 attribute, float64* out);

// v truncated toward zero into [lo, hi]; false (nothing written) for NaN,
// infinities and values outside.
bool MotionTruncate(float64 v, float64 lo, float64 hi, int64_t* out);

class CBoardPartCommands : public CResourceCommands {
public:
    // Attribute 184 of the board gates the settings download.
    void Initialize();
};

class CBoardConfigCommands : public CResourceCommands {
public:
    void DownloadSettings();
    void SetSection(uInt32 s);
    void WriteParameter(uInt32 type, float64 value);
    void ReadParameter(uInt32 type, float64* out);
    void WriteSection(const AxisSettingsSection* record);
    void ReadSection(AxisSettingsSection* record);

    uInt32 Section() const { return mSection; }

private:
    uInt32 mSection = 0;
};

class CAxisCommands : public CResourceCommands {
public:
    void Attach(uInt32 boardId) override;
    void SelectCoordinate(uInt32 n) override;
    void SelectAxis(uInt32 n) override;
    void SelectStepperOutput(uInt32 n);
    void SetCommutationMode(uInt32 mode);
    void LoadCommutationParameter(uInt32 type, float64 value);
    void ConfigureStepperOutput(uInt32 a, uInt32 b, uInt32 c);
    // SetAxisType, SetStepperLoopMode and EnableAxis: nothing to do.
    void NoOperation(uInt32) {}

    uInt32 StepperOutput() const { return mStepperOutput; }

private:
    uInt32 mStepperOutput = 0;
    uInt32 mStepperCount = 0;
};

class CEncoderCommands : public CResourceCommands {
public:
    void SelectEncoder(uInt32 n);
    void ConfigureInhibitOutput(uInt32 a, uInt32 b, uInt32 c);
    void ConfigureBreakpointOutput(uInt32 a, uInt32 b);
    void LoadLimitFilterFrequency(uInt32 value);

    uInt32 Encoder() const { return mEncoder; }

private:
    uInt32 mEncoder = 0;
};

class CStictionCommands : public CResourceCommands {
public:
    void LoadStictionParameter(uInt32 type, float64 value);
    void LoadAllStictionParameters(int32 mode, float64 w67, float64 w89, float64 w1011, float64 w1213);

private:
    bool CheckStiction();
};

class CAnalogCommands : public CVariableCommands {
public:
    void Attach(uInt32 boardId) override;
    void SelectADC(uInt32 n);
    void SelectDAC(uInt32 n);
    void AdcCommand493(uInt32 value);
    void AdcCommand401(uInt32 value);
    void DacCommand61(uInt32 value);
    void ReadAdc480(int32* out);

    uInt32 CurrentResource() const { return mResource; }

private:
    bool NeedAdc();
    bool NeedDac();
    uInt32 mResource = 0;
    uInt32 mAdc = 0;
    uInt32 mDac = 0;
    uInt32 mAdcCount = 0;
    uInt32 mDacCount = 0;
};
