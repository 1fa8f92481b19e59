#pragma once
// The options that callers hand to the maintenance operations of ResticRepository: the prune
// allowance and limits, the retention policy, and the check mode's values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow {

// Check modes as the task service passes them; every mode does the same work and only the
// report's "checkMode", "readData" and "sampledData" tell them apart.
enum : int32_t {
  kCheckModeFast = 0,
  kCheckModeStandard = 1,
  kCheckModeDeep = 2,
};

struct DirectPruneOptions {
  // Off: analyse and report only; nothing is written or removed.
  bool apply = false;
  // "unlimited", a percentage such as "5%", or a size such as "100m".
  std::string maxUnused = "5%";
  // Upper bound on the summed file sizes of the packs chosen for repacking; empty: no bound.
  std::string maxRepackSize;
  // With smallPackLimit non-empty, only packs smaller than it are repacked.
  bool smallPackLimitSet = false;
  std::string smallPackLimit;
};

// How many snapshots each retention rule keeps, per group of snapshots with the same host and
// paths. A snapshot survives when any rule keeps it. Counts are at least 0.
struct ForgetPolicy {
  int32_t keepDaily = 0;
  int32_t keepWeekly = 0;
  int32_t keepMonthly = 0;
  int32_t keepYearly = 0;
  int32_t keepLast = 0;
};

// The retention presets the user chooses from, by name ("Minimal", "Standard", "Maximum";
// exact spelling); nullopt for any other name, so a caller decides what an unknown one means.
inline std::optional<ForgetPolicy> retentionPreset(std::string_view name) {
  struct Preset {
    std::string_view name;
    int32_t last, daily, weekly, monthly, yearly;
  };
  static constexpr Preset kPresets[] = {
      {"Minimal", 3, 1, 1, 1, 1},
      {"Standard", 10, 7, 4, 12, 2},
      {"Maximum", 30, 14, 8, 24, 5},
  };
  for (const Preset& preset : kPresets) {
    if (preset.name != name) continue;
    ForgetPolicy policy;
    policy.keepLast = preset.last;
    policy.keepDaily = preset.daily;
    policy.keepWeekly = preset.weekly;
    policy.keepMonthly = preset.monthly;
    policy.keepYearly = preset.yearly;
    return policy;
  }
  return std::nullopt;
}

}  // namespace brimlow
