// The words of the front end's reports that are more than a fixed line: how
// a connection's type, status, installation state and secret versions read.
#pragma once

#include "cloudbuild/connection.h"

#include <optional>
#include <string>

namespace report {

// "GitHub", "GitLab" or "Unknown".
const char* TypeWord(cloudbuild::ConnectionType type);

// "Enabled" or "Disabled".
std::string statusString(bool disabled);

// The last two "/"-separated pieces of a secret version's name, after "...",
// when it has three pieces or more; otherwise the name as it is.
std::string shortenSecretName(const std::string& secretVersion);

// "&{actionUri message stage [] []}", or "(none)" when there is no state.
std::string installationStateText(const std::optional<cloudbuild::InstallationState>& state);

}  // namespace report
