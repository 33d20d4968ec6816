#pragma once
// The open operations' registries of opened objects.
#include "engine/operations/opened_objects.h"
