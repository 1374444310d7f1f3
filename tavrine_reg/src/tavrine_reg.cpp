// Registration and state estimation.
#include "tavrine_reg/odometry_record.hpp"
