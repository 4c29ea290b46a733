// MODEL_ keywords: the model's size, row metadata, coefficient limits and
// links, with the two deferred steps that pair keywords given in either
// order (the size check and the special-curve registration).
//
// A keyword whose values could not fit the model's tables (more than 63 rows
// or columns, more than 3969 coefficients, a special-curve code above 63) is
// refused as a failed read, so no table is ever written past its end.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "core/MissingValues.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

constexpr double TOLERANCE_ZERO = 1e-7;

// A 64-bit count cut to the 32-bit range, so that huge or negative sizes
// stay huge or negative instead of wrapping.
std::int32_t saturateToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

enum class Sizing { Rows, Columns, Coefficients };

// The count that sizes a keyword's values must be positive and its values
// must fit the tables.
bool sizingAllows(const ModelDefinition& m, Sizing sizing) {
  switch (sizing) {
    case Sizing::Rows:
      return m.NNCMDLROWS > 0 && m.NNCMDLROWS <= MAXMODELROWS;
    case Sizing::Columns:
      return m.MODEL_NUM_MINERALS_COLUMNS > 0 && m.MODEL_NUM_MINERALS_COLUMNS <= MAXMODELCOLS;
    case Sizing::Coefficients:
      // The link keywords address (row, column) of the 63 x 63 tables.
      return m.NNCCOEFFS > 0 && m.NNCCOEFFS <= MAXCOEFFS && m.NNCMDLROWS <= MAXMODELROWS &&
             m.MODEL_NUM_MINERALS_COLUMNS <= MAXMODELCOLS;
  }
  return false;
}

template <typename T, std::size_t N>
std::span<T> leading(std::array<T, N>& table, std::int32_t count) {
  return std::span<T>(table).first(static_cast<std::size_t>(count));
}

template <typename T>
std::span<T> leading(std::vector<T>& table, std::int32_t count) {
  return std::span<T>(table).first(static_cast<std::size_t>(count));
}

// Tolerance of a row after the missing-value conversion: > 1e-7 given (weight
// 1/t), |t| <= 1e-7 none, otherwise (negative or not finite) automatic (-1).
void applyToleranceRule(double& tolerance, double& weight) {
  const double t = tolerance;
  if (ISFINITE(t) && t > TOLERANCE_ZERO) {
    weight = 1.0 / t;
  } else if (ISFINITE(t) && std::abs(t) <= TOLERANCE_ZERO) {
    tolerance = 0.0;
    weight = 0.0;
  } else {
    tolerance = -1.0;
    weight = 0.0;
  }
}

// Reads N link values in coefficient order and spreads them over the
// (row, column) planes of the coefficient block.
template <typename T, typename Store>
bool readLinkPlane(JobReader& unit, const ModelDefinition& m, Store store) {
  std::vector<T> values(MAXCOEFFS, T{});
  bool ok;
  if constexpr (std::is_same_v<T, double>) {
    ok = unit.READREALARRAY(m.NNCCOEFFS, values);
  } else {
    ok = unit.READINTARRAY(m.NNCCOEFFS, values);
  }
  const int columns = m.MODEL_NUM_MINERALS_COLUMNS;
  for (int i = 1; i <= m.NNCMDLROWS; ++i)
    for (int j = 1; j <= columns; ++j) store(i, j, values[static_cast<std::size_t>((i - 1) * columns + (j - 1))]);
  return ok;
}

bool readModelValues(JobReader& unit, std::string_view token, ModelDefinition& m, SettingsPairingMarks& marks) {
  if (token == "MODEL_NUMS_LOG_AUTO_ROWS") {
    const bool ok = unit.READINTPAIR(m.NNCLOGROWS, m.NNCAUTOROWS);
    m.NNCMDLROWS = saturateToInt32(std::int64_t{m.NNCLOGROWS} + m.NNCAUTOROWS);
    marks.rowCountRead = true;
    marks.sizePairShared = true;
    return ok;
  }
  if (token == "MODEL_NUM_MINERALS_COLUMNS") {
    const bool ok = unit.READINT(m.MODEL_NUM_MINERALS_COLUMNS);
    m.NNCMNRLS = m.MODEL_NUM_MINERALS_COLUMNS;
    marks.columnCountRead = true;
    marks.sizePairShared = true;
    return ok;
  }

  if (token == "MODEL_ROW_RELATION") {
    if (!sizingAllows(m, Sizing::Rows)) return false;
    const bool ok = unit.READINTARRAY(m.NNCMDLROWS, leading(m.IICROWRELN, m.NNCMDLROWS));
    for (std::int32_t& relation : m.IICROWRELN) relation = std::clamp(relation, -1, 1);
    marks.relationRead = true;
    marks.specialPairShared = true;
    return ok;
  }
  if (token == "MODEL_ROW_IS_CURVE") {
    if (!sizingAllows(m, Sizing::Rows)) return false;
    return unit.READINTARRAY(m.NNCMDLROWS, leading(m.IICROWISCRV, m.NNCMDLROWS));
  }
  if (token == "MODEL_AUTOMATICALLY_ADDED") {
    if (!sizingAllows(m, Sizing::Rows)) return false;
    return unit.READINTARRAY(m.NNCMDLROWS, leading(m.IICROWISAUTO, m.NNCMDLROWS));
  }
  if (token == "MODEL_LOG_TOLERANCE") {
    if (!sizingAllows(m, Sizing::Rows)) return false;
    const bool ok = unit.READREALARRAY(m.NNCMDLROWS, leading(m.DDCMDLTOLS, m.NNCMDLROWS));
    for (double& tolerance : m.DDCMDLTOLS) NULLTOIEEE(tolerance);
    for (int i = 0; i < m.NNCMDLROWS; ++i) applyToleranceRule(m.DDCMDLTOLS[i], m.DDCMDLWEIGHT[i]);
    return ok;
  }
  if (token == "MODEL_SPECIAL_LOG") {
    if (!sizingAllows(m, Sizing::Rows)) return false;
    marks.heldSpecialCodes.fill(0);
    const bool ok = unit.READINTARRAY(m.NNCMDLROWS, leading(marks.heldSpecialCodes, m.NNCMDLROWS));
    marks.specialLogRead = true;
    marks.specialPairShared = true;
    // A code above 63 has no entry in the special-curve table.
    const bool codesFit = std::ranges::all_of(marks.heldSpecialCodes, [](std::int32_t k) { return k <= NUMSPECIALKINDS; });
    if (!codesFit) marks.heldSpecialCodes.fill(0);
    return ok && codesFit;
  }

  if (token == "MODEL_MINERAL_SOLID") {
    if (!sizingAllows(m, Sizing::Columns)) return false;
    return unit.READINTARRAY(m.MODEL_NUM_MINERALS_COLUMNS, leading(m.IICSOLIDS, m.MODEL_NUM_MINERALS_COLUMNS));
  }

  if (token == "MODEL_MAXIMUM_VALUE" || token == "MODEL_MINIMUM_VALUE" || token == "MODEL_INITIAL_VALUE") {
    if (!sizingAllows(m, Sizing::Coefficients)) return false;
    std::vector<double>& table =
        token == "MODEL_MAXIMUM_VALUE" ? m.DDCPARMAX : (token == "MODEL_MINIMUM_VALUE" ? m.DDCPARMIN : m.DDCPARINIT);
    return unit.READREALARRAY(m.NNCCOEFFS, leading(table, m.NNCCOEFFS));
  }
  if (token == "MODEL_VALUE_COUNT") {
    if (!sizingAllows(m, Sizing::Coefficients)) return false;
    return unit.READINTARRAY(m.NNCCOEFFS, leading(m.NNCPOSIBL, m.NNCCOEFFS));
  }
  if (token == "MODEL_LINKTO_ROW" || token == "MODEL_LINKTO_COLUMN") {
    if (!sizingAllows(m, Sizing::Coefficients)) return false;
    const int plane = token == "MODEL_LINKTO_ROW" ? 1 : 2;
    return readLinkPlane<std::int32_t>(unit, m, [&](int i, int j, std::int32_t v) { m.linkTarget(i, j, plane) = v; });
  }
  if (token == "MODEL_LINKTO_FACTOR") {
    if (!sizingAllows(m, Sizing::Coefficients)) return false;
    return readLinkPlane<double>(unit, m, [&](int i, int j, double v) { m.linkFactor(i, j) = v; });
  }
  return false;
}

// Once both size keywords were read: the coefficient count, and 20001 for a
// model without rows or columns or with a negative row count.
void runSizeCheck(ModelDefinition& m, SettingsPairingMarks& marks, const ControlSettings& control) {
  if (!(marks.rowCountRead && marks.columnCountRead && marks.sizePairShared)) return;
  marks.rowCountRead = false;
  marks.columnCountRead = false;
  marks.sizePairShared = false;
  m.NNCCOEFFS = saturateToInt32(std::int64_t{m.MODEL_NUM_MINERALS_COLUMNS} * m.NNCMDLROWS);
  if (m.NNCMDLROWS < 1 || m.MODEL_NUM_MINERALS_COLUMNS < 1 || m.NNCLOGROWS < 0 || m.NNCAUTOROWS < 0) {
    failJob(control.CONTROL_WRITE_TO_STDOUT, 20001,
                        FreeRecord().text("*** TX4 Error: Invalid model size: ")
                            .integer(m.NNCMDLROWS)
                            .integer(m.MODEL_NUM_MINERALS_COLUMNS),
                        false);
  }
}

// Once relations and special-curve codes were both read: each equality row
// with a code registers as the row of that kind, the first such row winning.
void registerSpecialCurves(ModelDefinition& m, SettingsPairingMarks& marks) {
  if (!(marks.relationRead && marks.specialLogRead && marks.specialPairShared)) return;
  marks.relationRead = false;
  marks.specialLogRead = false;
  marks.specialPairShared = false;
  const int rows = std::min(m.NNCMDLROWS, MAXMODELROWS);
  for (int i = 1; i <= rows; ++i) {
    const std::int32_t kind = marks.heldSpecialCodes[i - 1];
    if (kind > 0 && kind <= NUMSPECIALKINDS && m.IICROWRELN[i - 1] == 0 && m.IICSPCLCRVS[kind - 1] <= 0)
      m.IICSPCLCRVS[kind - 1] = i;
  }
}

}  // namespace

bool READMODELKEYWORD(JobReader& unit, std::string_view token, ModelDefinition& model, PersistentSettings& kept,
                      const ControlSettings& control) {
  const bool status = readModelValues(unit, token, model, kept.marks);
  runSizeCheck(model, kept.marks, control);
  registerSpecialCurves(model, kept.marks);
  return status;
}

}  // namespace tx4
