// Registration and state estimation.
