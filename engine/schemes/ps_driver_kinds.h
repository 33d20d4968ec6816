#pragma once
// The driver kinds that a driver visit tells apart, as far as the framework
// needs them: the common base of the table drivers (MBR, GPT, Apple map) and
// the dynamic-disk and md drivers. Each scheme's driver issue
// grows its class into the driver itself (the Apple one has).
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/md/md_driver.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_driver.h"
