// The six fixed labels of the hybrid handshake. They are a wire contract:
// the node agent and the relay use the same bytes (docs/mesh-hybrid-handshake.md),
// and a known-answer test pins them. Never change one alone.
#pragma once

#include <string_view>

namespace velnor::mesh::hybrid {

// TLS exporter label and context of the 32-byte connection binding (21 bytes each).
inline constexpr std::string_view kExporterLabel = "EXPORTER-velnor-mesh1";
inline constexpr std::string_view kExporterContext = "velnor hybrid binding";
// HKDF-Expand info suffixes of the AEAD key (4 bytes) and the confirmation key (7 bytes).
inline constexpr std::string_view kAeadKeyLabel = "aead";
inline constexpr std::string_view kConfirmKeyLabel = "confirm";
// Confirmation-tag suffixes of the two sides (6 bytes each).
inline constexpr std::string_view kServerTagLabel = "server";
inline constexpr std::string_view kClientTagLabel = "client";

static_assert(kExporterLabel.size() == 21 && kExporterContext.size() == 21);
static_assert(kAeadKeyLabel.size() == 4 && kConfirmKeyLabel.size() == 7);
static_assert(kServerTagLabel.size() == 6 && kClientTagLabel.size() == 6);

}  // namespace velnor::mesh::hybrid
