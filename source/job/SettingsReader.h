// The settings section of an optimisation: SETTINGS_BEGIN, keyword lines,
// SETTINGS_END.
//
// READOPTIMIZATIONSETTINGS restores the defaults, finds the section, hands
// every token to the reader of its keyword group by prefix, and after
// SETTINGS_END completes the settings (synthetic rock-physics rows, final
// checks, the initial model matrix in slot 1). A section that cannot be read
// stops the process: 20004 wrong FORMAT, 20005 a failed read, 20001 an
// invalid model size, 20002 too many coefficients, 20003 G2 without methods,
// 30001 unresolved coefficient links. Records are written only while
// CONTROL_WRITE_TO_STDOUT is on; the stop happens in any case.
//
// Group readers return true when the token is one of their keywords and its
// values were read; false for any other token under their prefix, a failed
// value read, or an array keyword whose sizing count is 0 or less or whose
// values cannot fit the model's tables. False makes the section fail (20005).
#pragma once

#include <string_view>

#include "job/JobReader.h"
#include "core/Output.h"
#include "core/Settings.h"

namespace tx4 {

// Reads the next optimisation's settings section into `settings` and
// completes it. Returns false, having read nothing past the end of the file,
// when SETTINGS_BEGIN is not found (the caller stops with 10007). Every
// failure inside the section stops the process and does not return.
bool READOPTIMIZATIONSETTINGS(JobReader& unit, OptimisationSettings& settings);

// Restores every default except the values of `settings.kept` (and the clock).
// G2_RANDOM_NUMBER_SEED becomes settings.secondsClock() cut to 32 bits.
// Called at the start of every section and after every optimisation.
void RESETOPTIMIZATIONSETTINGS(OptimisationSettings& settings);

// The completion after SETTINGS_END: checks the model size (20002, then
// 20001), appends the synthetic rock-physics rows of the available curves,
// switches seismic modelling off without density and P, caps the G2 keep and
// use counts at the population size, checks the G2 methods (20003) and builds
// the initial model matrix from DDCPARINIT in slot 1 (30001).
void COMPLETEOPTIMIZATIONSETTINGS(OptimisationSettings& settings);

// Group readers. `token` is the upper-cased keyword just read; the values
// are read from `unit`.
bool READCONTROLKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control);
// INPUT_WELL_COUNT goes to `kept`; the count and range keywords set the
// sample-range pairing marks there.
bool READINPUTKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control,
                      PersistentSettings& kept);
bool READOUTPUTKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control);
bool READSOLVERKEYWORD(JobReader& unit, std::string_view token, SolverSettings& solver);
// Runs the deferred size check (may stop with 20001, records gated by
// control.CONTROL_WRITE_TO_STDOUT) and special-curve registration after every
// MODEL_ token, known or not.
bool READMODELKEYWORD(JobReader& unit, std::string_view token, ModelDefinition& model,
                      PersistentSettings& kept, const ControlSettings& control);
// Tokens that begin with "PENALTY_" but not "PENALTY_SAMP": entries 10..15.
bool READMODELPENALTYKEYWORD(JobReader& unit, std::string_view token, PenaltyTable& penalties);
// Tokens that begin with "PENALTY_SAMP": the 19 sample entries.
bool READSAMPLEPENALTYKEYWORD(JobReader& unit, std::string_view token, PenaltyTable& penalties);
// GA_REINTRODUCE_INITIAL_MATRIX goes to `kept`.
bool READGAKEYWORD(JobReader& unit, std::string_view token, GaSettings& ga, PersistentSettings& kept);
// Recomputes DDCG2LIKESUM after every token, known or not.
bool READG2KEYWORD(JobReader& unit, std::string_view token, G2Settings& g2);
// `columns` is the mineral column count as it stands (values per
// STATIC_ROW_COEFFS row).
bool READSTATICKEYWORD(JobReader& unit, std::string_view token, StaticData& statics, std::int32_t columns);
// The wavelet size, sample interval, smoothing window and trace offset go to
// `kept`.
bool READSEISMICKEYWORD(JobReader& unit, std::string_view token, SeismicSettings& seismic,
                        PersistentSettings& kept);
bool READMETRICKEYWORD(JobReader& unit, std::string_view token, MetricSettings& metric);

// Sample-range clamp, run after every token that begins with "IN": once the
// count and range marks are both set, clears them and clamps the range to
// first >= 1 and last <= INPUT_SAMPLE_COUNT (a last below first falls back to
// the count).
void CLAMPSAMPLERANGE(ControlSettings& control, SettingsPairingMarks& marks);

}  // namespace tx4
