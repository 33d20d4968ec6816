#pragma once
// Every operation a stage's factories build.
#include "engine/operations/archive_operations.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/framework_operations.h"
#include "engine/operations/operation.h"
#include "engine/operations/volume_operations.h"
