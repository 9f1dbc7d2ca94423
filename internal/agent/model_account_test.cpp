#include "internal/agent/model_enrol_test.h"
