// P- and S-frame motion search, global-motion estimation and frame-type analysis, as the encoder calls them.
#pragma once
#include "motion/estimation_gmc.h"
#include "motion/estimation_pvop.h"
#include "motion/vop_type_decision.h"
