// What the record readers need of one search: the switches of `Enabled` and the preferences that
// decide which rows are read and how they are keyed.
#pragma once

#include "sources/record_builder.h"
#include "preferences/settings.h"

namespace velmara::search {

sources::ReadSettings read_settings(const preferences::Enabled& enabled, const preferences::Preferences& preferences);

}  // namespace velmara::search
