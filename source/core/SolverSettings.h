// The four SOLVER_ settings of one optimisation, as a snapshot handed to
// NEWSOLVER. The settings reader fills it; the solver never reads job state.
#pragma once

#include <cstdint>
#include <string_view>

namespace tx4 {

struct SolverSettings {
  // Levels of the search over active-row combinations; a value in (0, 1] is
  // a fraction of the row count; anything not above 0 means 3 levels.
  double SOLVER_CONSTRAINT_LOOPS = 3.0;
  // Column budget of a hard-row elimination; 0 or less disables it.
  std::int32_t SOLVER_MIN_NONZERO_COLS = 3;
  // Keyword "SOLVER_DOUBLE_TRUNCATE&SCALE": allows the clipped second
  // candidate of the truncation.
  bool SOLVER_DOUBLE_TRUNCATE_AND_SCALE = false;
  // Stops the search after the first level that yields a valid candidate.
  bool SOLVER_ACCEPT_FIRST_VALID = true;
};

// Job-file keywords of the fields above.
inline constexpr std::string_view kSolverConstraintLoopsKeyword = "SOLVER_CONSTRAINT_LOOPS";
inline constexpr std::string_view kSolverMinNonzeroColsKeyword = "SOLVER_MIN_NONZERO_COLS";
inline constexpr std::string_view kSolverDoubleTruncateAndScaleKeyword = "SOLVER_DOUBLE_TRUNCATE&SCALE";
inline constexpr std::string_view kSolverAcceptFirstValidKeyword = "SOLVER_ACCEPT_FIRST_VALID";

}  // namespace tx4
