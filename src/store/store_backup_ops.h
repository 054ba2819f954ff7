// Moved to the store part; kept so that existing includes keep working.
// New code includes store/parts/backups_part.h.
#pragma once

#include "store/parts/backups_part.h"
