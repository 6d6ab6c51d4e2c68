#pragma once
// The guardian's diagnostics, off unless the operator asks for them: TOLVA_GUARDIAN_LOG set to
// "error", "warn", "info", "debug" or "trace" installs one subscriber for the logging facade,
// writing to the system journal where its socket is present and to standard error otherwise.
// Any other value, or none, installs nothing, and the program is as silent as ever.

#include <string_view>

namespace tolva_vault_guardian {

inline constexpr std::string_view kTargetGuardian = "tolva_vault_guardian";
inline constexpr const char* kLogSetting = "TOLVA_GUARDIAN_LOG";
inline constexpr std::string_view kSyslogIdentifier = "tolva-vault-guardian";

// Installs the subscriber that `setting` (the variable's value, or null) asks for.
void install_diagnostics(const char* setting);

}  // namespace tolva_vault_guardian
