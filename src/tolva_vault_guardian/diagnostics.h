#pragma once
// The guardian's diagnostics, off unless the operator asks for them: TOLVA_GUARDIAN_LOG set to
// "error", "warn" (or "warning"), "info", "debug" or "trace", in any case, installs one
// subscriber for the logging facade, writing to the system journal where its socket is present
// and to standard error otherwise; a journal that turns out to be gone hands the rest of the run
// to standard error. Any other value, or none, installs nothing, and the program is as silent as
// ever.

#include <string_view>

#include "tolva_qemu/base/log.h"

namespace tolva_vault_guardian {

inline constexpr std::string_view kTargetGuardian = "tolva_vault_guardian";
inline constexpr const char* kLogSetting = "TOLVA_GUARDIAN_LOG";
inline constexpr std::string_view kSyslogIdentifier = "tolva-vault-guardian";

// The MESSAGE_IDs of the guardian's key events, so that `journalctl MESSAGE_ID=...` finds every
// run's, whatever its message says. Fixed for good: listed in the man page.
inline constexpr tolva_qemu::log::MessageId kIdStarted = "f2da02853f604052bedfdfd46f8a8314";
inline constexpr tolva_qemu::log::MessageId kIdOwnerGone = "2c1852f7ffbc442a983347ccd10bc86a";
inline constexpr tolva_qemu::log::MessageId kIdRetirementFinished = "e6fb5e9b6ab946a38af68a34f7529945";
inline constexpr tolva_qemu::log::MessageId kIdRetirementFailed = "b0f115e81f4e4affb972ba4acdf2eb29";
inline constexpr tolva_qemu::log::MessageId kIdExiting = "9ac52b7e87364857895eee6f571aba48";

// The context fields every record carries once they are known.
inline constexpr std::string_view kContextRuntimeDir = "runtime_dir";
inline constexpr std::string_view kContextCluster = "cluster";

// From now on every record names the vault's cluster: as TOLVA_CLUSTER, and as the subject its
// MESSAGE begins with ("tolva-local: Sent signal SIGKILL to QEMU 1234 of node n0.").
void note_cluster(std::string_view cluster);

// Installs the subscriber that `setting` (the variable's value, or null) asks for.
void install_diagnostics(const char* setting);

}  // namespace tolva_vault_guardian
