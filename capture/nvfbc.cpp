#include "capture/eyes.h"

#include "presenter/presenter.h"

int nvfbc_init(presenter* pr, int32_t fps) { return 0; }
