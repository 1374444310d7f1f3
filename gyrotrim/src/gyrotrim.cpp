// IMU calibration: calibration file and gyroscope bias estimation.
