#include "capture/eyes.h"

#include "presenter/presenter.h"

int gdi_init(presenter* pr, int32_t fps) { return 0; }
