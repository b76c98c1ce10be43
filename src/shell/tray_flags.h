// src/shell/tray_flags.h
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/image.h"

namespace shell {

// A node name for a menu: the leading flag, separators and blanks go (everything before the
// first letter or digit), and white space around the rest. A name without a letter or digit
// becomes empty.
std::string cleanTrayLabel(std::string_view name);

// The country a node name starts with: two regional-indicator letters ("NL"), "WHITE" for a
// white flag, "PIRATE" for a black flag with a skull, "GB" for the other black-flag
// sequences (England, Scotland, Wales); "" when there is none.
std::string countryFromLabel(std::string_view name);

// The 16 × 16 flag drawn for a country key, or none for a key without a drawing.
std::optional<Image> drawFlag(std::string_view key);

// The flag icon of a node name (an ICO file), cached for the process; none without a flag.
std::optional<Bytes> nodeFlagICO(std::string_view name);

}  // namespace shell
