// Moved to the store part; kept so that existing includes keep working.
// New code includes store/parts/waf_part.h.
#pragma once

#include "store/parts/waf_part.h"
