#pragma once
// The MBR entry location lives with the other locations; this header stays
// for the readers that only ask for it.
#include "engine/model/location.h"
