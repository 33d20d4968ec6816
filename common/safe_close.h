#pragma once
// close/fclose with a check that catches descriptor misuse (EBADF).
#include <cstdio>

namespace Common {

int SafeClose(int fd);
int SafeFclose(FILE* stream);
void DisableCloseCheck();
void OnBadClose();

}  // namespace Common
