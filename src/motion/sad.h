// The distortion kernels moved to pixel/; this header remains for code that still names it.
#pragma once
#include "pixel/sad.h"
