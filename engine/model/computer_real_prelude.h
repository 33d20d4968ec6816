#pragma once
// What every header of the concrete computers starts with: computer.h,
// which includes those headers at its end unless it is entered from one.
#ifndef FDISK_COMPUTER_KINDS_DEFERRED
#define FDISK_COMPUTER_KINDS_DEFERRED
#include "engine/model/computer.h"
#undef FDISK_COMPUTER_KINDS_DEFERRED
#endif
