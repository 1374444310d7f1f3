// Sensor preprocessing: intake, filtering thread, sync worker, deskew stage.
#include "brisel/messages.hpp"
#include "brisel/prediction.hpp"
#include "brisel/preprocessor.hpp"
