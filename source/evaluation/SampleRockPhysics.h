// Rock physics of samples: the sample side of the synthetic rock-physics rows.
//
// A sample's density rho and velocities Vp, Vs come from its special-curve
// rows (or its static columns), a slowness w turned into a velocity 304.8/w.
// Its moduli are M = rho Vp^2, MU = rho Vs^2 and K = M - 4/3 MU. The
// synthetic rows of the model compare mixtures of the minerals' moduli with
// these values:
//   slots 1..3   Reuss rows       1/M, 1/MU, 1/K
//   slots 4..6   Voigt rows       M, MU, K
//   slots 7..12  Hashin-Shtrikman rows; the reader stores M, MU, K as
//                starting values, and the evaluation replaces them in its own
//                log vector by 1 / (modulus + model term) when the row's
//                penalty is in use.
// Two sets of thresholds exist on purpose: the reader accepts velocities and
// densities above 1e-11, the evaluation velocities of 0 or more and densities
// above 1e-7.
//
// Missing or unusable values are not-a-number and propagate; nothing here
// stops the run.
#pragma once

#include <cstdint>
#include <span>

#include "core/Settings.h"

namespace tx4 {

// The per-sample tables the sample side reads and writes, row index fastest:
// value (r, i) of DDCSAMPDATA at (r-1) + (i-1) x rows, static value (c, i) of
// DDCSTCDATA at (c-1) + (i-1) x staticColumns. Elements outside the spans are
// never touched: a row or column that does not fit reads as absent.
struct SampleValues {
  std::span<double> DDCSAMPDATA;
  std::int32_t rows = 0;                 // leading dimension of DDCSAMPDATA
  std::span<const double> DDCSTCDATA;
  std::int32_t staticColumns = 0;        // S, leading dimension of DDCSTCDATA
  std::int32_t NNCSAMPLES = 0;           // samples stored; valid samples are 1..NNCSAMPLES
};

// Value of special curve k (1..8) for sample i, trying in order the model
// row of kind k, the model row of the alternative kind a (a slowness, turned
// into a velocity), the static column of kind k and that of kind a; a = -1
// means no alternative. No plausibility rule applies. Returns the first
// finite value, else the last value produced (not-a-number when none). A
// sample outside 1..NNCSAMPLES gives not-a-number.
double GETSAMPLEPROPERTY(std::int32_t i, std::int32_t k, std::int32_t a, const SampleValues& samples,
                         const ModelDefinition& model, const StaticData& statics);

// Writes 1/x into the row of synthetic slot nR (not-a-number when |x| <= 1e-7)
// and x into the row of slot nV of sample i; not-a-number into both when x is
// not finite. A slot outside 1..12 or without a row is left alone, and so is
// a sample outside 1..NNCSAMPLES.
void SETSAMPLESYNTHETICPAIR(std::int32_t i, std::int32_t nR, std::int32_t nV, double x, SampleValues& samples,
                            const ModelDefinition& model);

// Writes x into the row of synthetic slot n of sample i when x and check are
// both finite, else not-a-number. Nothing for a slot without a row or a
// sample outside 1..NNCSAMPLES.
void SETSAMPLESYNTHETICVALUE(std::int32_t i, std::int32_t n, double x, double check, SampleValues& samples,
                             const ModelDefinition& model);

// The reader's synthetic-row step for stored sample i: the Reuss and Voigt
// values of slots 1..6 and the starting values of the Hashin-Shtrikman slots
// 7..12, from the sample's density and velocities (thresholds 1e-11; the
// Hashin-Shtrikman checks use 0.75 and 1.33 times the moduli).
void STORESAMPLESYNTHETICROWS(std::int32_t i, SampleValues& samples, const ModelDefinition& model,
                              const StaticData& statics);

// The density, velocities and moduli of sample i as the evaluation takes
// them (velocities of 0 or more, densities above 1e-7; K from the
// velocities directly); not-a-number where a value is missing.
struct SampleModuli {
  double rho, Vp, Vs, M, MU, K;
};
SampleModuli sampleEvaluationModuli(std::int32_t i, const SampleValues& samples, const ModelDefinition& model,
                                    const StaticData& statics);

// The evaluation's rock physics of sample i in slot s (1..4): fills rpq (6
// values: rho, Vp, Vs, M, K, MU) and replaces the Hashin-Shtrikman values of
// the log vector DDLOGS (the sample's rows 1..NNCMDLROWS, at least that long)
// by 1/v where v is usable and the row's penalty is in use. Without synthetic
// rows rpq stays all not-a-number and DDLOGS is untouched. No allocation;
// safe on concurrent threads with their own DDLOGS and rpq.
void COMPUTESAMPLEROCKPHYSICS(std::int32_t i, std::int32_t s, std::span<double> DDLOGS, std::span<double> rpq,
                              const SampleValues& samples, const ModelDefinition& model, const StaticData& statics,
                              const PenaltyTable& penalties, const ModelMatrices& matrices);

}  // namespace tx4
