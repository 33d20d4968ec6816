#pragma once
// The configuration files of GRUB legacy, GRUB 2 and ELILO: the model, the
// dialects and the loading and writing of files, for those that use all.
#include "boot/grub/grub_config_file.h"
#include "boot/grub/grub_config_model.h"
#include "boot/grub/grub_dialect.h"
