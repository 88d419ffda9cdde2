// P-frame motion search and frame-type analysis, as the encoder calls them.
#pragma once
#include "motion/estimation_pvop.h"
#include "motion/vop_type_decision.h"
