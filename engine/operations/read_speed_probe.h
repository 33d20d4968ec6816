#pragma once
// A rough figure of how fast a sector device reads: a short burst of
// buffer-sized reads at random places, timed with the millisecond clock.
#include <cstdint>
#include <functional>

namespace Fdisk {

class SimpleDisk;

// Bytes per second. Reads only. A failed read is thrown as Fdisk::Error
// with the device's record; a device without a sector size throws 0x100C02.
uint64_t MeasureReadSpeed(SimpleDisk& disk);

namespace Detail {
// The same with the clock given, so a test can hold time still.
uint64_t MeasureReadSpeed(SimpleDisk& disk, const std::function<uint32_t()>& clockMs);
}  // namespace Detail

}  // namespace Fdisk
